// Memory and speed of uploading a large batch: a sparse file of 256 MiB and
// 1 GiB is sent with uploader::UploadFile to an in-process receiver that
// discards what it reads. Reports MB/s and the process's peak resident memory
// during the upload (VmHWM, reset before each run; the receiver's small
// buffers are included). A streamed upload keeps the same peak at both sizes;
// reading the file into memory would show up as a peak above the file size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/types/config.hpp"
#include "internal/uploader/uploader.hpp"

namespace {

// The receiving side of the upload protocol: one upload URL, one PUT target.
class Receiver {
 public:
  Receiver() {
    srv_.Post("/ai-usage/v1/claude/upload-urls", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"upload_url":")" + url() +
                          R"(/put?sig=x","method":"PUT","headers":{},"expires_in":60})",
                      "application/json");
    });
    srv_.Put("/put", [this](const httplib::Request&, httplib::Response& res,
                            const httplib::ContentReader& reader) {
      reader([this](const char*, size_t n) {
        received_ += static_cast<int64_t>(n);
        return true;
      });
      res.status = 200;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    srv_.wait_until_ready();
  }
  ~Receiver() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int64_t received() const { return received_.load(); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int64_t> received_{0};
};

// Peak resident memory of this process in KiB since the last reset.
long peakRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Lowers the peak to the current resident size (Linux clear_refs "5").
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string sparseFile(const std::string& dir, int64_t size) {
  const std::string path = dir + "/raw-sync-1-1.tar";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0 || ::pwrite(fd, "end", 3, size - 3) != 3) std::abort();
  ::close(fd);
  return path;
}

void BM_UploadLargeFile(benchmark::State& state) {
  const int64_t size = state.range(0) << 20;
  char tmpl[] = "/tmp/wyrl-upload-bench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Receiver receiver;
  wyrl::types::Config cfg;
  cfg.PrimaryURL = receiver.url();
  cfg.BearerToken = "bench";
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = sparseFile(dir, size);  // the upload deletes it
    resetPeakRSS();
    state.ResumeTiming();
    auto st = wyrl::uploader::UploadFile("claude", path, "raw-sync", cfg);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    peak = std::max(peak, peakRSSKiB());
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["received_MiB"] = static_cast<double>(receiver.received() >> 20);
}

}  // namespace

BENCHMARK(BM_UploadLargeFile)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
