// A one-line terminal progress bar, shown only when standard output is a
// terminal and there are at least two steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace wyrl::progress {

class Bar {
 public:
  // Writes to standard output.
  Bar(std::string label, int64_t total);
  // For tests: an explicit stream and terminal decision.
  Bar(std::string label, int64_t total, std::FILE* out, bool isTerminal);
  void Increment();
  void Finish();
  bool Enabled() const { return enabled_; }

 private:
  void render();
  std::FILE* out_;
  std::string label_;
  int64_t total_;
  std::mutex mu_;
  int64_t current_ = 0;
  bool enabled_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastRender_{};
  bool rendered_ = false;
};

}  // namespace wyrl::progress
