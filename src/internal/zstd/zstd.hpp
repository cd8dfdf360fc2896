// The libzstd adapter: streaming decompression of zstd data read from a file
// descriptor, with memory bounded by one input buffer, the decoder's window
// and the caller's output buffer whatever the size of the whole.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace wyrl::zstd {

// Whether `head` (the first bytes of a file) starts with the zstd frame
// magic number.
bool HasMagic(std::string_view head);

// Decodes the zstd stream of an open descriptor, frame after frame.
class Decoder {
 public:
  // The descriptor stays the caller's; `name` is used in error messages.
  Decoder(int fd, std::string name);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Fills out[0, cap) with the next decoded bytes and returns how many (at
  // least one unless the stream has ended: 0 means its end). A corrupt
  // stream, one cut short inside a frame, and a read failure are errors.
  Result<size_t> Read(char* out, size_t cap);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The zstd form of `data` (one frame). Tests and tools write fixtures with it.
Result<std::string> Compress(std::string_view data, int level = 3);

}  // namespace wyrl::zstd
