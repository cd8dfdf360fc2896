/*
 * Draws a single progress line that each redraw overwrites from column zero with a carriage
 * return. Increment and Finish take the same mutex, so several threads may advance one Bar. A Bar
 * is active only for at least two steps on a terminal; Finish blanks the line and deactivates it
 * for good.
 */
#include "internal/progress/progress.hpp"

#include <unistd.h>

#include <algorithm>

namespace wyrl::progress {

Bar::Bar(std::string label, int64_t total)
    : Bar(std::move(label), total, stdout, isatty(STDOUT_FILENO) == 1) {}

Bar::Bar(std::string label, int64_t total, std::FILE* out, bool isTerminal)
    : out_(out), label_(std::move(label)), total_(total), start_(std::chrono::steady_clock::now()) {
  enabled_ = total >= 2 && isTerminal;
}

void Bar::Increment() {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  ++current_;
  auto now = std::chrono::steady_clock::now();
  // Redraws at most every 100 ms, but the first step and the step that reaches the total always
  // draw, so the bar ends full.
  if (rendered_ && current_ < total_ && now - lastRender_ < std::chrono::milliseconds(100)) return;
  render();
  lastRender_ = now;
  rendered_ = true;
}

void Bar::render() {
  // f is capped at 1 when Increment runs past the total. Halfway, 14 of the 28 cells are full.
  double f = total_ > 0 ? std::min(1.0, static_cast<double>(current_) / static_cast<double>(total_)) : 1.0;
  int filled = static_cast<int>(28 * f);
  std::string bar;
  for (int i = 0; i < 28; ++i) bar += i < filled ? "\u2588" : "\u2591";
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  double rate = secs > 0 ? static_cast<double>(current_) / secs : 0;
  std::fprintf(out_, "\r%s [%s] %lld/%lld (%.0f%%) %.0f/s", label_.c_str(), bar.c_str(),
               static_cast<long long>(current_), static_cast<long long>(total_), 100 * f, rate);
  std::fflush(out_);
}

void Bar::Finish() {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  // Overwrites the drawn line with the label's length plus 68 spaces, then returns to its start.
  std::fprintf(out_, "\r%s\r", std::string(label_.size() + 68, ' ').c_str());
  std::fflush(out_);
  enabled_ = false;
}

}  // namespace wyrl::progress
