// Work split over two cores: a helper thread kept for a whole job (so the
// per-thread state its work builds on first use, such as a scanner's scratch
// space, is built once), and the step that runs one part here and the other
// on the helper.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace wyrl::common {

// One thread that runs the jobs handed to it, one at a time.
class HelperThread {
 public:
  HelperThread();
  // Waits for a job still running (what it reads may outlive it).
  ~HelperThread();
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  // False when no thread could be had: the caller then runs the jobs itself.
  bool available() const { return thread_.joinable(); }

  // Hands over a job; the previous one must have been waited for.
  void start(std::function<void()> job);

  // Waits for the job; an exception it threw is thrown here.
  void wait();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable wake_, finished_;
  std::function<void()> job_;
  bool done_ = false, stop_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// Runs first(a) here and second(b) on the helper when b holds work (here
// too when no thread can be had), and waits for both. An exception of
// either is thrown here once both have ended (first's when both threw). The
// helper starts with the first pair that needs it. `Batch` tells whether it
// holds work by empty().
template <class Batch, class First, class Second>
void OnTwoCores(std::optional<HelperThread>& helper, Batch& a, First first, Batch& b,
                Second second) {
  bool handed = false;
  if (!b.empty()) {
    if (!helper) helper.emplace();
    if (helper->available()) {
      helper->start([&] { second(b); });
      handed = true;
    }
  }
  try {
    first(a);
  } catch (...) {
    // The helper's job refers to this frame: it must end before the frame.
    if (handed) {
      try {
        helper->wait();
      } catch (...) {
      }
    }
    throw;
  }
  if (handed) {
    helper->wait();
  } else if (!b.empty()) {
    second(b);
  }
}

}  // namespace wyrl::common
