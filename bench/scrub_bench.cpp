// Throughput of secret scrubbing (MB/s) on realistic agent logs, clean prose
// and adversarial texts, each at two sizes: similar rates at both sizes show
// that the cost grows linearly with the input.
//
// Every scrubbing figure is measured twice in the same run: "prefilter" is
// the program's scrubber, "plain" the same scrubber with the prefilter left
// out (every keyword-gated pattern runs on every window), the reference. The
// rules alone are measured four ways (see runRules).
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving
// for medians of interleaved runs on a busy machine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/gitleaks/gitleaks.hpp"
#include "internal/secretscan/prefilter.hpp"
#include "internal/secretscan/secretscan.hpp"

namespace {

namespace fs = std::filesystem;
namespace secretscan = wyrl::secretscan;

// The program's scrubber, and the reference without the prefilter.
const secretscan::Scrubber& scrubber(bool prefilter) {
  static const secretscan::Scrubber with(
      [] { return wyrl::gitleaks::NewDefaultDetector(); },
      [](const wyrl::gitleaks::Config& c) { return secretscan::EmbeddedPrefilter(c); });
  static const secretscan::Scrubber without([] { return wyrl::gitleaks::NewDefaultDetector(); });
  return prefilter ? with : without;
}

constexpr std::int64_t kMiB = 1 << 20;

// Every Claude Code and Codex session log of the corpus, concatenated in a
// fixed order.
const std::string& agentLogs() {
  static const std::string all = [] {
    std::vector<fs::path> files;
    for (const char* agent : {"claude", "codex"}) {
      const fs::path root = fs::path(WYRL_CORPUS_DIR) / "agents" / agent;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".jsonl") files.push_back(*it);
      }
    }
    std::sort(files.begin(), files.end());
    std::string out;
    for (const fs::path& p : files) {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      out += ss.str();
    }
    return out;
  }();
  return all;
}

// `unit` repeated (and cut) to exactly `size` bytes.
std::string repeatTo(const std::string& unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// `size` bytes of agent logs in 64 KiB pieces taken evenly across the whole
// corpus, so that both sizes of a benchmark see the same mix of content.
std::string agentLogText(std::size_t size) {
  const std::string& all = agentLogs();
  constexpr std::size_t kPiece = 64 * 1024;
  const std::size_t pieces = std::max<std::size_t>(1, size / kPiece);
  const std::size_t stride = (all.size() - kPiece) / pieces;
  std::string out;
  out.reserve(size);
  for (std::size_t k = 0; out.size() < size; ++k) {
    out.append(all, (k % pieces) * stride, kPiece);
  }
  out.resize(size);
  return out;
}

std::string proseText(std::size_t size) {
  static const char* const words[] = {
      "the",     "model",  "reads", "a",      "file",     "and",    "then",   "writes",
      "tests",   "for",    "every", "branch", "of",       "parser", "while",  "keeping",
      "output",  "small",  "we",    "should", "refactor", "this",   "module", "into",
      "two",     "parts",  "so",    "that",   "review",   "stays",  "easy",   "because",
      "callers", "depend", "on",    "its",    "shape",    "build",  "passes", "now",
  };
  std::mt19937 rng(7);
  std::string out;
  std::size_t lineLen = 0;
  while (out.size() < size) {
    const std::string w = words[rng() % std::size(words)];
    out += w;
    lineLen += w.size() + 1;
    if (lineLen > 80) {
      out += ".\n";
      lineLen = 0;
    } else {
      out += ' ';
    }
  }
  out.resize(size);
  return out;
}

std::string singleLineText(std::size_t size) {
  std::string t = agentLogText(size);
  std::replace(t.begin(), t.end(), '\n', ' ');
  return t;
}

std::string base64Text(std::size_t size) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(11);
  std::string out(size, '=');
  for (std::size_t i = 0; i + 2 < size; ++i) out[i] = kAlphabet[rng() % 64];
  return out;
}

std::string spaceRunsText(std::size_t size) {
  // Credential-like names and separators between long runs of blanks: the
  // patterns' "\s*" parts see the runs.
  const std::string run(8192, ' ');
  return repeatTo("api_key" + run + "=" + run + "token:" + std::string(512, '\t') + "\n" + run,
                  size);
}

std::string nearMissText(std::size_t size) {
  // Every rule keyword, each followed by something that is not a secret, so
  // the keyword gate lets every rule run on every window.
  auto d = wyrl::gitleaks::NewDefaultDetector();
  std::string unit;
  if (d) {
    for (const std::string& k : (*d)->config().Keywords) unit += k + "=short " + k + "_x: 1\n";
  }
  unit += "password=abc token: bearer x eyJabc.def AKIA123 ghp_short https://host/ \n";
  return repeatTo(unit, size);
}

// The process's peak resident set so far, in MiB (run one benchmark per
// process, with --benchmark_filter, to read it per benchmark).
double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void runScrub(benchmark::State& state, std::string (*make)(std::size_t)) {
  const std::string text = make(static_cast<std::size_t>(state.range(0)));
  const secretscan::Scrubber& s = scrubber(state.range(1) != 0);
  s.Scrub("warm up: build the patterns and the rule engine token=abcdefgh");
  if (state.range(1) != 0 && !s.prefiltered()) {
    state.SkipWithError("the embedded prefilter did not load");
    return;
  }
  for (auto _ : state) {
    auto r = s.Scrub(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["peak_rss_MiB"] = peakRssMiB();
}

void BM_Scrub_AgentLog(benchmark::State& s) { runScrub(s, agentLogText); }
void BM_Scrub_CleanProse(benchmark::State& s) { runScrub(s, proseText); }
void BM_Scrub_SingleLine(benchmark::State& s) { runScrub(s, singleLineText); }
void BM_Scrub_Base64(benchmark::State& s) { runScrub(s, base64Text); }
void BM_Scrub_SpaceRuns(benchmark::State& s) { runScrub(s, spaceRunsText); }
void BM_Scrub_NearMissKeywords(benchmark::State& s) { runScrub(s, nearMissText); }

// The path logs take in practice: every line of a session through ScrubJSON.
void BM_ScrubJSON_AgentLogLines(benchmark::State& state) {
  const std::string text = agentLogText(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text.data() + pos, end - pos);
    pos = end + 1;
  }
  const secretscan::KeySet skip;
  const secretscan::Scrubber& s = scrubber(state.range(1) != 0);
  s.Scrub("warm up token=abcdefgh");
  for (auto _ : state) {
    for (std::string_view line : lines) {
      auto r = s.ScrubJSON(line, skip);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["peak_rss_MiB"] = peakRssMiB();
}

// The prefilter's answer without the regions: every candidate rule runs over
// its whole window, as before the search was narrowed.
class WholeWindows final : public wyrl::gitleaks::RulePrefilter {
 public:
  explicit WholeWindows(const secretscan::Prefilter* p) : p_(p) {}
  bool MayMatch(std::string_view subject, std::vector<char>& mayMatch) const override {
    return p_->MayMatch(subject, mayMatch);
  }

 private:
  const secretscan::Prefilter* p_;
};

// The rules alone (the rule engine over every window), in the same run:
// mode 2 is the program's (candidates, each confirmed only around its
// reported ends), mode 1 confirms candidates over their whole window, mode 0
// runs every keyword-gated rule. Mode 3 is the floor: the database scan of
// every window and nothing else.
void runRules(benchmark::State& state, std::string (*make)(std::size_t)) {
  const std::string text = make(static_cast<std::size_t>(state.range(0)));
  auto d = wyrl::gitleaks::NewDefaultDetector();
  if (!d) {
    state.SkipWithError("rule file does not load");
    return;
  }
  auto loaded = secretscan::EmbeddedPrefilter((*d)->config());
  if (!loaded) {
    state.SkipWithError("the embedded prefilter did not load");
    return;
  }
  const secretscan::Prefilter* p = loaded->get();
  const WholeWindows whole(p);
  const auto mode = state.range(1);
  const wyrl::gitleaks::RulePrefilter* filter =
      mode == 2   ? static_cast<const wyrl::gitleaks::RulePrefilter*>(p)
      : mode == 1 ? &whole
                  : nullptr;
  std::vector<char> may;
  wyrl::gitleaks::RuleRegions regions;
  for (auto _ : state) {
    if (mode == 3) {
      for (const secretscan::Window& w : secretscan::scanWindows(text.size())) {
        bool known = p->MayMatchWithin(std::string_view(text).substr(w.start, w.end - w.start), may,
                                       regions);
        benchmark::DoNotOptimize(known);
      }
      continue;
    }
    for (const secretscan::Window& w : secretscan::scanWindows(text.size())) {
      auto r = (*d)->Detect(std::string_view(text).substr(w.start, w.end - w.start), filter);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_Rules_AgentLog(benchmark::State& s) { runRules(s, agentLogText); }
void BM_Rules_NearMissKeywords(benchmark::State& s) { runRules(s, nearMissText); }

// The fixed cost a process pays before its first scrub: the rule set
// derived from the embedded rule file at build time (patterns compiled on
// first use) and the embedded prefilter (mode 2, what the program does).
// References: parsing the rule file instead (mode 1), and parsing it with
// every pattern compiled while loading and no prefilter (mode 0), as every
// process once did.
void BM_BuildRuleSet(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto c = mode == 2 ? wyrl::gitleaks::LoadRuleSet(wyrl::gitleaks::kEmbeddedRuleSet,
                                                     wyrl::gitleaks::kEmbeddedGitleaksToml)
                       : wyrl::gitleaks::LoadConfig(
                             wyrl::gitleaks::kEmbeddedGitleaksToml,
                             mode == 0 ? wyrl::gitleaks::CompilePatterns::Now
                                       : wyrl::gitleaks::CompilePatterns::OnFirstUse);
    if (!c) {
      state.SkipWithError("rule set does not load");
      return;
    }
    if (mode != 0) {
      auto p = secretscan::Prefilter::Load(*c, secretscan::kEmbeddedPrefilter);
      benchmark::DoNotOptimize(p);
    }
    benchmark::DoNotOptimize(c);
  }
}

// The rule set alone.
void BM_LoadRuleSet(benchmark::State& state) {
  for (auto _ : state) {
    auto c = wyrl::gitleaks::LoadRuleSet(wyrl::gitleaks::kEmbeddedRuleSet,
                                         wyrl::gitleaks::kEmbeddedGitleaksToml);
    if (!c) state.SkipWithError(c.error().message().c_str());
    benchmark::DoNotOptimize(c);
  }
}

void BM_LoadPrefilter(benchmark::State& state) {
  auto d = wyrl::gitleaks::NewDefaultDetector();
  if (!d) {
    state.SkipWithError("rule file does not load");
    return;
  }
  for (auto _ : state) {
    auto p = secretscan::Prefilter::Load((*d)->config(), secretscan::kEmbeddedPrefilter);
    if (!p) state.SkipWithError(p.error().message().c_str());
    benchmark::DoNotOptimize(p);
  }
}

// What embedding saves: compiling the database in the process (what a
// program without it, or a cold cache, would pay).
void BM_CompilePrefilter(benchmark::State& state) {
  auto d = wyrl::gitleaks::NewDefaultDetector();
  if (!d) {
    state.SkipWithError("rule file does not load");
    return;
  }
  for (auto _ : state) {
    auto p = secretscan::Prefilter::Compile((*d)->config());
    benchmark::DoNotOptimize(p);
  }
}

// Arguments: text size, then 1 for the prefiltered scrubber, 0 for the plain
// reference.
#define WYRL_SCRUB_BENCH(fn, small, large)    \
  BENCHMARK(fn)                               \
      ->ArgNames({"bytes", "prefilter"})      \
      ->ArgsProduct({{small, large}, {1, 0}}) \
      ->Unit(benchmark::kMillisecond)

WYRL_SCRUB_BENCH(BM_Scrub_AgentLog, 1 * kMiB, 8 * kMiB);
WYRL_SCRUB_BENCH(BM_Scrub_CleanProse, 1 * kMiB, 8 * kMiB);
WYRL_SCRUB_BENCH(BM_Scrub_SingleLine, 1 * kMiB, 4 * kMiB);
WYRL_SCRUB_BENCH(BM_Scrub_Base64, 1 * kMiB, 10 * kMiB);
WYRL_SCRUB_BENCH(BM_Scrub_SpaceRuns, 1 * kMiB, 8 * kMiB);
WYRL_SCRUB_BENCH(BM_Scrub_NearMissKeywords, 1 * kMiB, 8 * kMiB);
WYRL_SCRUB_BENCH(BM_ScrubJSON_AgentLogLines, 1 * kMiB, 8 * kMiB);
BENCHMARK(BM_Rules_AgentLog)
    ->ArgNames({"bytes", "mode"})
    ->ArgsProduct({{8 * kMiB}, {2, 1, 0, 3}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_NearMissKeywords)
    ->ArgNames({"bytes", "mode"})
    ->ArgsProduct({{8 * kMiB}, {2, 1, 0, 3}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildRuleSet)->ArgName("mode")->Arg(2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRuleSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPrefilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompilePrefilter)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
