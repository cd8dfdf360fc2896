// What one fresh process pays before it scrubs its first byte: building the
// rule set, then loading the prefilter and allocating the scan's scratch
// (the first scrub, of one byte). Prints both, in milliseconds, on one line.
// bench/startup.py runs it once per round: a loop inside one process would
// reuse the memory a new process has to fault in, which is most of the cost.
#include <chrono>
#include <cstdio>

#include "internal/gitleaks/gitleaks.hpp"
#include "internal/secretscan/prefilter.hpp"
#include "internal/secretscan/secretscan.hpp"

int main() {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  const auto t0 = Clock::now();
  auto detector = wyrl::gitleaks::NewDefaultDetector();
  const auto t1 = Clock::now();
  if (!detector) {
    std::fprintf(stderr, "rule set: %s\n", detector.error().message().c_str());
    return 1;
  }
  // The scrubber the program uses: this rule set and the embedded prefilter.
  const wyrl::secretscan::Scrubber scrubber([&] { return detector; },
                                            wyrl::secretscan::EmbeddedPrefilter);
  const auto scrubbed = scrubber.Scrub("x");
  const auto t2 = Clock::now();
  if (!scrubber.prefiltered()) {
    std::fprintf(stderr, "the prefilter did not load\n");
    return 1;
  }
  if (scrubbed.Text != "x") return 1;
  std::printf("%.3f %.3f\n", ms(t1 - t0), ms(t2 - t1));
  return 0;
}
