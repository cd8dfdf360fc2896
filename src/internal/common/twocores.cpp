/*
 * Runs jobs on one long-lived thread. start() stores a job and wakes loop(), which runs it outside
 * the lock and records done_ and any exception. wait() sleeps until done_ is set and then rethrows
 * that exception.
 */
#include "internal/common/twocores.hpp"

#include <system_error>
#include <utility>

namespace wyrl::common {

HelperThread::HelperThread() {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    // No thread to be had: available() says so.
  }
}

HelperThread::~HelperThread() {
  // Setting stop_ alone does not end the loop: a job already handed over still runs before join
  // returns.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HelperThread::start(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    job_ = std::move(job);
    // Both are reset here so that wait() blocks for this job and not on the previous job's result.
    done_ = false;
    error_ = nullptr;
  }
  wake_.notify_all();
}

void HelperThread::wait() {
  std::unique_lock lock(mu_);
  finished_.wait(lock, [this] { return done_; });
  if (error_) std::rethrow_exception(error_);
}

void HelperThread::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stop_ || job_ != nullptr; });
      if (job_ == nullptr) return;  // stopped with nothing left to run
      job = std::move(job_);
      job_ = nullptr;
    }
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      error_ = error;
      done_ = true;
    }
    finished_.notify_all();
  }
}

}  // namespace wyrl::common
