#include "internal/zstd/zstd.hpp"

#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace wyrl::zstd {
namespace {

// Frames with a larger window than this are refused: a hostile file could
// otherwise make the decoder reserve gigabytes. zstd's own default limit.
constexpr int kWindowLogMax = 27;

}  // namespace

struct Decoder::State {
  int fd;
  std::string name;
  ZSTD_DCtx* ctx = nullptr;
  std::vector<char> in;
  ZSTD_inBuffer buf{nullptr, 0, 0};
  bool eof = false;
  // The last decode call's answer: 0 when a frame has just been completed.
  size_t hint = 0;
  bool started = false;
};

bool HasMagic(std::string_view head) {
  static constexpr unsigned char magic[] = {0x28, 0xB5, 0x2F, 0xFD};
  return head.size() >= 4 && std::memcmp(head.data(), magic, 4) == 0;
}

Decoder::Decoder(int fd, std::string name) : s_(std::make_unique<State>()) {
  s_->fd = fd;
  s_->name = std::move(name);
  s_->ctx = ZSTD_createDCtx();
  if (s_->ctx != nullptr) ZSTD_DCtx_setParameter(s_->ctx, ZSTD_d_windowLogMax, kWindowLogMax);
  s_->in.resize(ZSTD_DStreamInSize());
  s_->buf.src = s_->in.data();
}

Decoder::~Decoder() {
  if (s_ && s_->ctx != nullptr) ZSTD_freeDCtx(s_->ctx);
}

Result<size_t> Decoder::Read(char* out, size_t cap) {
  State& s = *s_;
  if (s.ctx == nullptr) return fail("decompressing " + s.name + ": out of memory");
  if (cap == 0) return size_t{0};
  ZSTD_outBuffer ob{out, cap, 0};
  for (;;) {
    if (s.buf.pos == s.buf.size && !s.eof) {
      ssize_t got;
      do {
        got = ::read(s.fd, s.in.data(), s.in.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) return fail("reading " + s.name + ": " + std::strerror(errno));
      if (got == 0) s.eof = true;
      s.buf = {s.in.data(), static_cast<size_t>(got > 0 ? got : 0), 0};
    }
    if (s.buf.pos == s.buf.size && s.eof) {
      // Everything read: the stream must end on a frame boundary.
      if (s.started && s.hint != 0) {
        // The decoder may still hold decoded bytes of the last input.
        const size_t before = ob.pos;
        s.hint = ZSTD_decompressStream(s.ctx, &ob, &s.buf);
        if (ZSTD_isError(s.hint))
          return fail("decompressing " + s.name + ": " + ZSTD_getErrorName(s.hint));
        if (ob.pos > before) return ob.pos;
        if (s.hint != 0) return fail("decompressing " + s.name + ": stream cut short");
      }
      return ob.pos;
    }
    s.started = true;
    s.hint = ZSTD_decompressStream(s.ctx, &ob, &s.buf);
    if (ZSTD_isError(s.hint))
      return fail("decompressing " + s.name + ": " + ZSTD_getErrorName(s.hint));
    if (ob.pos > 0) return ob.pos;
  }
}

Result<std::string> Compress(std::string_view data, int level) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) return fail(std::string("compressing: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

}  // namespace wyrl::zstd
