#include "internal/secretscan/stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "internal/secretscan/patterns.hpp"
#include "internal/secretscan/prefilter.hpp"
#include "internal/secretscan/replace.hpp"

namespace wyrl::secretscan {

Result<Spool> Spool::Create() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  path += "/wyrl-scrub-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return fail("creating a temporary file in " + path + ": " + std::strerror(errno));
  platform::Fd owned(fd, "a temporary file");
  ::unlink(path.c_str());
  ::fchmod(fd, 0600);
  return Spool(std::move(owned));
}

Status Spool::append(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string("writing a temporary file: ") + std::strerror(errno));
    size_ += static_cast<std::size_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status readStored(const Stored& from, std::uint64_t at, std::size_t n, std::string& buf) {
  buf.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r =
        ::pread(from.fd, buf.data() + got, n - got, static_cast<off_t>(from.base + at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(std::string("reading ") + from.name + ": " + std::strerror(errno));
    if (r == 0) return fail(std::string("reading ") + from.name + ": it became shorter while read");
    got += static_cast<std::size_t>(r);
  }
  return {};
}

void WindowFeed::feed(std::string_view data) {
  // A window that starts in the bytes held is completed from the data;
  // one that starts in the data is scanned there, in place.
  const std::size_t held = buf_.size();
  std::size_t copied = 0;
  while (head_ < held) {
    const std::size_t want = head_ + kWindowSize + 1;  // a byte past it: not the last
    if (buf_.size() < want) {
      const std::size_t take = std::min(want - buf_.size(), data.size() - copied);
      buf_.append(data.substr(copied, take));
      copied += take;
      if (buf_.size() < want) break;
    }
    scan_(std::string_view(buf_).substr(head_, kWindowSize));
    head_ += kWindowStep;
  }
  if (head_ < held) {
    buf_.erase(0, head_);
    head_ = 0;
    return;
  }
  std::size_t at = head_ - held;
  while (data.size() - at > kWindowSize) {
    scan_(data.substr(at, kWindowSize));
    at += kWindowStep;
  }
  buf_.assign(data.substr(at));
  head_ = 0;
}

void RowOutput::add(std::string_view data, std::uint64_t origin) {
  if (data.empty() || !status_) return;
  if (origin != kRewritten && !spoolAll_) {
    addPart(false, origin, data.size());
    return;
  }
  if (!spool_) {
    auto sp = Spool::Create();
    if (!sp) {
      status_ = fail(sp.error());
      return;
    }
    spool_.emplace(std::move(*sp));
  }
  const std::uint64_t at = spool_->size();
  if (auto st = spool_->append(data); !st) {
    status_ = st;
    return;
  }
  addPart(true, at, data.size());
}

void RowOutput::addPart(bool spooled, std::uint64_t at, std::uint64_t size) {
  if (!parts_.empty()) {
    Part& last = parts_.back();
    if (last.spooled == spooled && last.at + last.size == at) {
      last.size += size;
      return;
    }
  }
  parts_.push_back(Part{spooled, at, size});
  if (parts_.size() >= maxParts_) spoolAll_ = true;
}

std::optional<Stored> regularInput(std::FILE* in) {
  const int fd = ::fileno(in);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const off_t pos = ::ftello(in);
  if (pos < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size - pos, 0));
  return Stored{fd, static_cast<std::uint64_t>(pos), size, "the input"};
}

Status Scrubber::ScrubStream(std::FILE* in, std::FILE* out, const StreamLimits& limits) const {
  const std::size_t chunk = std::max<std::size_t>(limits.chunk, 1);
  const OwnPatterns& own = ownPatterns();
  detector();  // builds the prefilter too

  bool writeFailed = false;
  const auto write = [&](std::string_view data) {
    if (!writeFailed && std::fwrite(data.data(), 1, data.size(), out) != data.size()) {
      writeFailed = true;
    }
  };
  const auto finished = [&]() -> Status {
    if (writeFailed || std::fflush(out) != 0) return fail("writing the output failed");
    return {};
  };

  // A regular file longer than the in-memory limit is read in place.
  // Anything else that ends within the limit is scrubbed as one text,
  // without touching the disk; a longer one is copied to a spool from its
  // start as it is read.
  std::optional<Stored> input = regularInput(in);
  if (input && input->size <= limits.inMemoryUpTo) input.reset();
  std::optional<Spool> spooled;
  std::string head;  // what was read of a stream before it was known to be long
  bool streamEnded = false;
  // Reads up to `n` more bytes of the stream into `buf`; empty at its end.
  const auto readStream = [&](std::string& buf, std::size_t n) -> Status {
    buf.resize_and_overwrite(n, [&](char* p, std::size_t) { return std::fread(p, 1, n, in); });
    if (std::ferror(in)) return fail("reading the input failed");
    streamEnded = buf.empty();
    return {};
  };
  if (!input) {
    head.reserve(std::min<std::size_t>(limits.inMemoryUpTo, std::size_t{64} << 20) + chunk);
    while (head.size() <= limits.inMemoryUpTo) {
      const std::size_t had = head.size();
      head.resize_and_overwrite(had + chunk, [&](char* p, std::size_t) {
        return had + std::fread(p + had, 1, chunk, in);
      });
      if (std::ferror(in)) return fail("reading the input failed");
      if (head.size() == had) {
        streamEnded = true;
        break;
      }
    }
    if (head.size() <= limits.inMemoryUpTo) {
      write(Scrub(head).Text);
      return finished();
    }
    auto sp = Spool::Create();
    if (!sp) return fail(sp.error());
    spooled.emplace(std::move(*sp));
    if (auto st = spooled->append(head); !st) return st;
    input = Stored{spooled->fd(), 0, spooled->size(), "a temporary file"};
  }
  // The rest of a stream, copied to the spool.
  const auto drain = [&]() -> Status {
    std::string buf;
    while (!streamEnded) {
      if (auto st = readStream(buf, chunk); !st) return st;
      if (auto st = spooled->append(buf); !st) return st;
    }
    input->size = spooled->size();
    return {};
  };

  // The own patterns, their output scanned by the rule engine window by
  // window as it comes, and kept. The keywords of the whole input are read
  // only if a row needs them (a stream is then read to its end first).
  Status gateRead;
  RowGate gate(own, [&](std::vector<bool>& hits) {
    KeywordGate keywords(own.matcher);
    std::string buf;
    gateRead = spooled ? drain() : Status{};
    if (gateRead) {
      gateRead = readParts(*input, 0, input->size, chunk, buf,
                           [&](std::string_view part) { keywords.feed(part); });
    }
    if (!gateRead)
      hits.assign(own.matcher.size(), true);  // the scrub fails anyway
    else
      hits = keywords.hits();
  });
  std::vector<std::string> secrets;
  std::unordered_set<std::string> taken;
  WindowFeed windows([&](std::string_view window) {
    for (std::string& s : gitleaksSecrets(window, prefilter_.get())) {
      if (taken.insert(s).second) secrets.push_back(std::move(s));
    }
  });
  RowOutput kept(*input, limits.keptParts);
  RowChain rows(own, gate, limits.segment, [&](std::string_view data, std::uint64_t origin) {
    windows.feed(data);
    kept.add(data, origin);
  });
  if (!spooled) {
    std::string buf;
    if (auto st = readParts(*input, 0, input->size, chunk, buf,
                            [&](std::string_view part) { rows.feed(part); });
        !st) {
      return st;
    }
  } else {
    // What was read ahead, then the stream, each part copied to the spool
    // before the rows see it; once the stream is drained, from the spool.
    for (std::size_t at = 0; at < head.size(); at += chunk) {
      rows.feed(std::string_view(head).substr(at, chunk));
    }
    std::uint64_t fed = head.size();
    head = std::string();
    std::string buf;
    while (gateRead) {
      if (fed < spooled->size()) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk, spooled->size() - fed));
        if (auto st = readStored(*input, fed, n, buf); !st) return st;
      } else {
        if (auto st = readStream(buf, chunk); !st) return st;
        if (streamEnded) break;
        if (auto st = spooled->append(buf); !st) return st;
      }
      rows.feed(buf);
      fed += buf.size();
    }
    input->size = spooled->size();
  }
  rows.finish();
  windows.finish();
  if (!gateRead) return gateRead;
  if (!kept.status()) return kept.status();
  // Every secret found, replaced wherever it occurs.
  SecretReplacer replacer(secrets, kRedacted, chunk, write);
  if (auto st = kept.replay(chunk, [&](std::string_view part) { replacer.feed(part); }); !st) {
    return st;
  }
  replacer.finish();
  if (!spooled) {
    // What was read is the file up to the size it had at the start; one
    // that grew or shrank meanwhile would be scrubbed short without a word.
    struct stat st {};
    if (::fstat(input->fd, &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != input->base + input->size) {
      return fail("reading the input: it changed size while read");
    }
    ::fseeko(in, static_cast<off_t>(input->base + input->size), SEEK_SET);
  }
  return finished();
}

}  // namespace wyrl::secretscan
