// The pieces of a streamed scrub (Scrubber::ScrubStream): the input read in
// place or from a spool, the rule engine's windows over the own patterns'
// output as it comes, and that output kept as places in the input until
// every secret is known.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/platform/fd.hpp"
#include "internal/secretscan/rows.hpp"
#include "internal/secretscan/secretscan.hpp"

namespace wyrl::secretscan {

// A temporary file nobody else can open: created 0600 and unlinked at once,
// so it goes away with the process however that ends.
class Spool {
 public:
  // In $TMPDIR, else /tmp.
  static Result<Spool> Create();

  // Writes `data` at the end of the file.
  Status append(std::string_view data);

  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }

 private:
  explicit Spool(platform::Fd fd) : fd_(std::move(fd)) {}
  platform::Fd fd_;
  std::uint64_t size_ = 0;
};

// Bytes readable at any offset: `size` bytes of a file from `base` on.
struct Stored {
  int fd;
  std::uint64_t base;
  std::uint64_t size;
  const char* name;  // what a message calls it
};

// Reads [at, at + n) of `from` into `buf`: all of it, or an error saying why
// not (a file that has become shorter than it was is an error too).
Status readStored(const Stored& from, std::uint64_t at, std::size_t n, std::string& buf);

// Feeds [at, at + size) of `from` to `take` in parts of `chunk` bytes.
template <class Take>
Status readParts(const Stored& from, std::uint64_t at, std::uint64_t size, std::size_t chunk,
                 std::string& buf, Take take) {
  for (std::uint64_t done = 0; done < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - done));
    if (auto st = readStored(from, at + done, n, buf); !st) return st;
    take(std::string_view(buf));
    done += n;
  }
  return {};
}

// The rule engine's windows over a text given in consecutive parts: the
// windows scanWindows gives for the whole text, each handed to `scan` as
// soon as it is known to be a full one (some byte follows it), the last one
// at the end. Holds about one window.
class WindowFeed {
 public:
  explicit WindowFeed(std::function<void(std::string_view)> scan) : scan_(std::move(scan)) {}

  void feed(std::string_view data);
  void finish() { scan_(std::string_view(buf_).substr(head_)); }

 private:
  std::function<void(std::string_view)> scan_;
  std::string buf_;
  std::size_t head_ = 0;  // where the next window starts in buf_
};

// The own patterns' output, kept to be read again once every secret is
// known: parts that are bytes of the input as places in the input, and
// only what the rows rewrote in a temporary file, made when first needed.
// A text rewritten all over would make the list of places grow with it; past
// a bound, everything is written to the file instead.
class RowOutput {
 public:
  RowOutput(Stored input, std::size_t maxParts) : input_(input), maxParts_(maxParts) {}

  // Keeps one part of the output, at `origin` in the input or kRewritten.
  void add(std::string_view data, std::uint64_t origin);

  const Status& status() const { return status_; }

  // Feeds the output to `take` in order, in parts of at most `chunk` bytes.
  template <class Take>
  Status replay(std::size_t chunk, Take take) const {
    std::string buf;
    for (const Part& p : parts_) {
      const Stored from =
          p.spooled ? Stored{spool_->fd(), 0, spool_->size(), "a temporary file"} : input_;
      if (auto st = readParts(from, p.at, p.size, chunk, buf, take); !st) return st;
    }
    return {};
  }

 private:
  struct Part {
    bool spooled;
    std::uint64_t at;
    std::uint64_t size;
  };

  void addPart(bool spooled, std::uint64_t at, std::uint64_t size);

  Stored input_;
  std::size_t maxParts_;
  std::vector<Part> parts_;
  std::optional<Spool> spool_;
  bool spoolAll_ = false;
  Status status_;
};

// Where standard input can be read in place: a regular file, from the
// stream's position to the file's end as it is now; nullopt otherwise.
std::optional<Stored> regularInput(std::FILE* in);

}  // namespace wyrl::secretscan
