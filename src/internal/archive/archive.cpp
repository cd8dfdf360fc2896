/*
 * Compresses and decompresses gzip through libdeflate, writes tar archives and reads one file back
 * out of an in-memory tar. GzipWriter cuts its input into memberSize_ chunks, each becoming a
 * separate gzip member, and compresses one chunk on a background thread while the next fills;
 * Gunzip reads such concatenated members back. TarWriter writes ustar headers, preceded by a PAX
 * header when a name, size or time does not fit. Callers alternate WriteHeader with Writes
 * totalling exactly the declared size, then call Close.
 */
#include "internal/archive/archive.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace wyrl::archive {
namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

constexpr int kDefaultLevel = 6;

// Compresses data as one gzip member into a buffer of libdeflate's worst-case size for that input;
// a zero length means failure.
Result<std::string> gzipMember(std::string_view data) {
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(
      libdeflate_alloc_compressor(kDefaultLevel));
  if (!c) return fail("gzip: out of memory");
  const size_t bound = libdeflate_gzip_compress_bound(c.get(), data.size());
  std::string out;
  size_t n = 0;
  // Only the compressed bytes are kept: the room for them is not zeroed.
  out.resize_and_overwrite(bound, [&](char* p, size_t room) {
    n = libdeflate_gzip_compress(c.get(), data.data(), data.size(), p, room);
    return n;
  });
  if (n == 0) return fail("gzip: compression failed");
  return out;
}

}  // namespace

Result<std::string> Gzip(std::string_view data) { return gzipMember(data); }

// Decodes concatenated gzip members until the input is used up; empty input gives an empty string,
// and maxOut caps the total output.
Result<std::string> Gunzip(std::string_view data, size_t maxOut) {
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
  if (!d) return fail("gunzip: out of memory");
  std::string out;
  size_t pos = 0;
  while (pos < data.size()) {
    // Starts at four times the compressed bytes left, with a minimum of 64 KiB: 100 KiB left gives
    // a 400 KiB buffer.
    size_t cap = std::max<size_t>(1 << 16, (data.size() - pos) * 4);
    for (;;) {
      std::string buf(cap, '\0');
      size_t inUsed = 0, outUsed = 0;
      auto r = libdeflate_gzip_decompress_ex(d.get(), data.data() + pos, data.size() - pos,
                                             buf.data(), buf.size(), &inUsed, &outUsed);
      // On overflow the buffer doubles, capped at one byte over the remaining allowance, and the
      // call fails once the buffer is already beyond it: with maxOut 200000 it tries 65536, 131072
      // and 200001, then fails.
      if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
        if (cap > maxOut - out.size()) return fail("gunzip: output too large");
        cap = std::min(cap * 2, maxOut - out.size() + 1);
        continue;
      }
      if (r != LIBDEFLATE_SUCCESS) return fail("gunzip: invalid gzip data");
      if (outUsed > maxOut - out.size()) return fail("gunzip: output too large");
      out.append(buf.data(), outUsed);
      pos += inUsed;
      break;
    }
  }
  return out;
}

// Buffers data into pending_ and starts a member for each full chunk: with memberSize_ 10, writing
// 25 bytes starts two members and leaves 5 bytes for Close.
Status GzipWriter::Write(std::string_view data) {
  while (!data.empty()) {
    size_t room = memberSize_ - pending_.size();
    size_t take = std::min(room, data.size());
    pending_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (pending_.size() >= memberSize_) {
      if (auto r = startMember(); !r) return r;
    }
  }
  return {};
}

GzipWriter::~GzipWriter() {
  // A writer dropped without Close (an error upstream) still waits for its
  // member: the thread owns nothing of ours, but must not outlive the call.
  if (inFlight_) inFlight_->wait();
}

// Waits for the background member and writes it to out_, so a compression error surfaces here.
Status GzipWriter::finishInFlight() {
  if (!inFlight_) return {};
  auto member = inFlight_->get();
  inFlight_.reset();
  if (!member) return fail(member.error());
  return out_.Write(*member);
}

// Finishing the previous member first keeps at most one compression running, and keeps the members
// in the order their chunks were filled.
Status GzipWriter::startMember() {
  if (auto r = finishInFlight(); !r) return r;
  auto input = std::make_shared<const std::string>(std::move(pending_));
  pending_.clear();
  pending_.reserve(memberSize_);
  wroteMember_ = true;
  try {
    inFlight_ = std::async(std::launch::async, [input] { return gzipMember(*input); });
    return {};
  } catch (const std::system_error&) {
    // No thread to be had: compress here.
  }
  // std::async throws system_error when no thread can be started; the chunk is then compressed
  // here.
  auto member = gzipMember(*input);
  if (!member) return fail(member.error());
  return out_.Write(*member);
}

// Flushes the in-flight member and compresses whatever is pending. With nothing written at all, it
// still emits one empty-input member, so the output is valid gzip.
Status GzipWriter::Close() {
  if (auto r = finishInFlight(); !r) return r;
  if (pending_.empty() && wroteMember_) return {};
  auto member = gzipMember(pending_);
  if (!member) return fail(member.error());
  pending_.clear();
  wroteMember_ = true;
  return out_.Write(*member);
}

// ---- tar ---------------------------------------------------------------------

namespace {

constexpr size_t kBlock = 512;

void putString(char* field, size_t width, std::string_view s) {
  std::memcpy(field, s.data(), std::min(width, s.size()));
}

// Zero-padded octal with a trailing NUL, as Go's tar writer writes numbers.
bool putOctal(char* field, size_t width, uint64_t v) {
  char buf[32];
  // Pads to width - 1 digits: width 8 and mode 0644 give "0000644" followed by a NUL. A value that
  // needs more digits leaves the field as it was and returns false.
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(v));
  if (std::strlen(buf) > width - 1) return false;
  std::memcpy(field, buf, width - 1);
  field[width - 1] = '\0';
  return true;
}

// A PAX record "<len> <key>=<value>\n", where len counts the whole record.
std::string paxRecord(std::string_view key, std::string_view value) {
  // The length prefix counts its own digits, so the digit count is refined until it stops
  // changing: key "path" with a 93-byte value gives 101, then 3 digits and a stable 103.
  size_t size = key.size() + value.size() + 3;  // space, '=', newline
  size_t digits = 1;
  for (;;) {
    size_t total = size + digits;
    size_t d = std::to_string(total).size();
    if (d == digits) return std::to_string(total) + " " + std::string(key) + "=" + std::string(value) + "\n";
    digits = d;
  }
}

// Whole seconds plus the nanoseconds with trailing zeros removed: (10, 500000000) gives "10.5",
// and zero nanoseconds give "10".
std::string paxTime(int64_t sec, int32_t nsec) {
  char frac[16];
  std::snprintf(frac, sizeof frac, "%09d", nsec);
  std::string f(frac);
  while (!f.empty() && f.back() == '0') f.pop_back();
  std::string out = std::to_string(sec);
  if (!f.empty()) out += "." + f;
  return out;
}

// Sums all 512 bytes with the checksum field counted as spaces, so every other field must be set
// first. The result is stored as six octal digits, a NUL and a space.
void finishHeader(char* block) {
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(block[i]);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  std::memcpy(block + 148, buf, 6);
  block[154] = '\0';
  block[155] = ' ';
}

// Builds a ustar header with owner, group and device numbers 0; a negative mtime becomes 0 here.
void fillHeader(char* block, std::string_view name, uint64_t size, uint32_t mode, int64_t mtime,
                char type) {
  std::memset(block, 0, kBlock);
  putString(block, 100, name);
  putOctal(block + 100, 8, mode);
  putOctal(block + 108, 8, 0);
  putOctal(block + 116, 8, 0);
  putOctal(block + 124, 12, size);
  putOctal(block + 136, 12, static_cast<uint64_t>(mtime < 0 ? 0 : mtime));
  block[156] = type;
  std::memcpy(block + 257, "ustar\0" "00", 8);
  putOctal(block + 329, 8, 0);
  putOctal(block + 337, 8, 0);
}

// The last path element of name, for the PAX header's own name.
std::string_view baseName(std::string_view name) {
  auto slash = name.find_last_of('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

// Refuses to close an entry that received fewer bytes than its header declared, then pads its data
// to a whole block: 700 bytes get 324 zero bytes.
Status TarWriter::finishEntry() {
  if (!open_) return {};
  if (remaining_ != 0) {
    return fail("archive/tar: missed writing " + std::to_string(remaining_) + " bytes");
  }
  size_t pad = (kBlock - written_ % kBlock) % kBlock;
  open_ = false;
  if (pad == 0) return {};
  static const char zeros[kBlock] = {};
  return out_.Write(std::string_view(zeros, pad));
}

Status TarWriter::WriteHeader(const TarEntry& e) {
  if (auto r = finishEntry(); !r) return r;
  std::string records;
  const bool asciiName = std::all_of(e.name.begin(), e.name.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != 0; });
  std::string shortName = e.name;
  // A name over 100 bytes, or with a NUL or non-ASCII byte, goes whole into a PAX path record. The
  // ustar field then gets the name's last element, cut to 100 bytes.
  if (e.name.size() > 100 || !asciiName) {
    records += paxRecord("path", e.name);
    shortName = std::string(baseName(e.name)).substr(0, 100);
  }
  const uint64_t maxOctal11 = 077777777777ULL;
  if (e.size > maxOctal11) records += paxRecord("size", std::to_string(e.size));
  if (e.mtimeNsec != 0 || e.mtimeSec < 0 || static_cast<uint64_t>(e.mtimeSec) > maxOctal11) {
    records += paxRecord("mtime", paxTime(e.mtimeSec, e.mtimeNsec));
  }
  char block[kBlock];
  // The PAX records go in an entry of type 'x', padded to a block, just before the entry they
  // describe.
  if (!records.empty()) {
    std::string paxName = "PaxHeaders.0/" + std::string(baseName(shortName));
    fillHeader(block, paxName.substr(0, 100), records.size(), 0, 0, 'x');
    finishHeader(block);
    if (auto r = out_.Write(std::string_view(block, kBlock)); !r) return r;
    if (auto r = out_.Write(records); !r) return r;
    size_t pad = (kBlock - records.size() % kBlock) % kBlock;
    static const char zeros[kBlock] = {};
    if (pad != 0) {
      if (auto r = out_.Write(std::string_view(zeros, pad)); !r) return r;
    }
  }
  // Overflowing fields are written as 0; their real values are in the PAX records above.
  fillHeader(block, shortName, e.size > maxOctal11 ? 0 : e.size, e.mode,
             e.mtimeSec > static_cast<int64_t>(maxOctal11) ? 0 : e.mtimeSec, '0');
  finishHeader(block);
  if (auto r = out_.Write(std::string_view(block, kBlock)); !r) return r;
  open_ = true;
  remaining_ = e.size;
  written_ = 0;
  return {};
}

Status TarWriter::Write(std::string_view data) {
  if (!open_ || data.size() > remaining_) return fail("archive/tar: write too long");
  remaining_ -= data.size();
  written_ += data.size();
  return out_.Write(data);
}

Status TarWriter::Close() {
  if (auto r = finishEntry(); !r) return r;
  static const char zeros[2 * kBlock] = {};
  return out_.Write(std::string_view(zeros, sizeof zeros));
}

namespace {

// A NUL-terminated field of a tar header.
std::string_view tarField(std::string_view block, size_t off, size_t len) {
  std::string_view f = block.substr(off, len);
  if (auto nul = f.find('\0'); nul != std::string_view::npos) f = f.substr(0, nul);
  return f;
}

// An octal number field (spaces and NULs around it allowed).
std::optional<uint64_t> tarOctal(std::string_view block, size_t off, size_t len) {
  std::string_view f = block.substr(off, len);
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  uint64_t v = 0;
  bool any = false;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(f[i] - '0');
    any = true;
  }
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  if (!any) return std::nullopt;
  return v;
}

// The "path" record of a PAX extended header ("<len> path=<value>\n"...).
std::optional<std::string> paxPath(std::string_view records) {
  while (!records.empty()) {
    size_t sp = records.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    size_t len = 0;
    for (char c : records.substr(0, sp)) {
      if (c < '0' || c > '9') return std::nullopt;
      len = len * 10 + static_cast<size_t>(c - '0');
      if (len > records.size()) return std::nullopt;
    }
    // Each record's length counts its own digits, the space and the newline: in "12 path=a/b\n",
    // sp is 2 and len is 12, so rec is "path=a/b" and the result is "a/b".
    if (len <= sp + 1 || len > records.size()) return std::nullopt;
    std::string_view rec = records.substr(sp + 1, len - sp - 2);  // without the newline
    if (rec.starts_with("path=")) return std::string(rec.substr(5));
    records.remove_prefix(len);
  }
  return std::nullopt;
}

}  // namespace

// Walks the tar header by header and returns the content of the regular-file member named name
// (the last one, if names repeat), or nullopt if the end marker comes first. A name from a PAX
// path record or a GNU 'L' entry applies only to the next header. Truncated or malformed data
// fails.
Result<std::optional<std::string>> TarFileContent(std::string_view tar, std::string_view name) {
  std::optional<std::string> found;
  std::optional<std::string> longName;
  size_t pos = 0;
  for (;;) {
    if (tar.size() - pos < 512) return fail("tar: truncated header");
    std::string_view block = tar.substr(pos, 512);
    if (block.find_first_not_of('\0') == std::string_view::npos) return found;  // end marker
    auto size = tarOctal(block, 124, 12);
    if (!size) return fail("tar: invalid size field");
    const char type = block[156];
    const size_t dataAt = pos + 512;
    if (*size > tar.size() - dataAt) return fail("tar: truncated member");
    std::string_view data = tar.substr(dataAt, *size);
    std::string memberName;
    if (longName) {
      memberName = std::move(*longName);
      longName.reset();
    } else {
      std::string_view prefix = tarField(block, 345, 155);
      // The prefix field is POSIX ustar's ("ustar\0"); GNU tar ("ustar  ")
      // keeps other data there.
      memberName = prefix.empty() || block.substr(257, 6) != std::string_view("ustar\0", 6)
                       ? std::string(tarField(block, 0, 100))
                       : std::string(prefix) + "/" + std::string(tarField(block, 0, 100));
    }
    if (type == 'x') {
      longName = paxPath(data);
    } else if (type == 'L') {
      longName = std::string(tarField(data, 0, data.size()));
    } else if ((type == '0' || type == '\0') && memberName == name) {
      found = std::string(data);
    }
    // Data is padded to whole blocks, so a 700-byte member moves pos 1536 bytes past its header's
    // start.
    pos = dataAt + ((*size + 511) / 512) * 512;
    if (pos > tar.size()) return fail("tar: truncated member");
  }
}

}  // namespace wyrl::archive
