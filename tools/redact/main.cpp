// wyrl-redact: the program's redaction, run by hand on standard input.
//
//   wyrl-redact --scrub         text on stdin -> scrubbed text on stdout
//   wyrl-redact --scrub-lines   one JSON string per line -> one JSON string per line
//   wyrl-redact --provider claude FILE
//                               the redacted session on stdout (claude, codex or
//                               cursor: for Cursor, FILE is a transcript, an agent
//                               store or a file named <conversation id>.vscdb, and
//                               the sidecar is built from the stores under $HOME)
//   wyrl-redact --provider claude --artifact DIR FILE
//                               the artifact the uploader would send, written to DIR
//   wyrl-redact --skeleton claude FILE
//                               the stats-mode skeleton of the session on stdout
//
// Each mode is one entry of the table in main(); a mode with arguments (for
// example a provider and a file) declares how many it takes.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/sink.hpp"
#include "internal/json/json.hpp"
#include "internal/pipeline/artifacts.hpp"
#include "agents/registry.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/platform/platform.hpp"
#include "internal/secretscan/secretscan.hpp"
#include "internal/settings/settings.hpp"

namespace {

using Args = std::span<const std::string_view>;

struct Mode {
  std::string_view flag;
  std::string_view operands;  // for the usage text
  std::size_t minArgs;
  std::size_t maxArgs;
  std::string_view help;
  int (*run)(Args args);
};

std::string readAll(std::FILE* in) {
  std::string data;
  char buf[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) data.append(buf, n);
  return data;
}

// Writes `data` to standard output; 0 on success, 1 (with a message) when
// standard input or output failed.
int writeOut(std::string_view data) {
  const bool written = std::fwrite(data.data(), 1, data.size(), stdout) == data.size();
  if (!written || std::fflush(stdout) != 0 || std::ferror(stdin)) {
    std::fputs("Error: reading standard input or writing standard output failed\n", stderr);
    return 1;
  }
  return 0;
}

// Streamed: memory stays bounded however long the input is.
int runScrub(Args) {
  if (auto st = wyrl::secretscan::ScrubStream(stdin, stdout); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

int runScrubLines(Args) {
  const std::string input = readAll(stdin);
  std::string out;
  std::size_t lineNo = 0;
  for (std::size_t pos = 0; pos < input.size();) {
    std::size_t end = input.find('\n', pos);
    if (end == std::string::npos) end = input.size();
    const std::string_view line(input.data() + pos, end - pos);
    pos = end + 1;
    ++lineNo;
    auto text = wyrl::json::DecodeString(line);
    if (!text) {
      std::fprintf(stderr, "Error: line %zu: %s\n", lineNo, text.error().message().c_str());
      return 1;
    }
    wyrl::json::AppendQuoted(out, wyrl::secretscan::Scrub(*text).Text);
    out += '\n';
  }
  return writeOut(out);
}

// The stores a redactor reads besides its file (Cursor's databases, agent
// stores and transcripts) where the program finds them: under $HOME, with
// the settings' database path when one is set. No login is needed.
wyrl::types::Config redactConfig() {
  wyrl::types::Config c;
  auto home = wyrl::platform::HomeDir();
  if (!home) return c;
  c.CursorConfigDir = wyrl::platform::JoinPath(*home, ".config/Cursor/User");
  c.CursorDBPath = wyrl::platform::JoinPath(c.CursorConfigDir, "globalStorage/state.vscdb");
  if (auto s = wyrl::settings::Load(); s && !s->Collector.Cursor.DBPath.empty()) {
    c.CursorDBPath = s->Collector.Cursor.DBPath;
  }
  c.CursorProjectsDir = wyrl::platform::JoinPath(*home, ".cursor/projects");
  c.CursorChatsDir = wyrl::platform::JoinPath(*home, ".cursor/chats");
  return c;
}

// "--provider P FILE" or "--provider P --artifact DIR FILE".
int runProvider(Args args) {
  const std::string provider(args[0]);
  const wyrl::pipeline::Provider* row = wyrl::pipeline::FindProvider(provider, wyrl::agents::Registry());
  if (row == nullptr || !row->Redactor) {
    std::fprintf(stderr, "Error: unsupported provider %s\n", provider.c_str());
    return 2;
  }
  const auto& redactor = row->Redactor;
  if (args.size() == 2) {
    wyrl::common::FdSink out(1, "standard output");
    auto info = redactor(std::string(args[1]), redactConfig(), out);
    if (!info) {
      std::fprintf(stderr, "Error: %s\n", info.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (args.size() != 4 || args[1] != "--artifact") {
    std::fputs("Error: expected --provider PROVIDER [--artifact DIR] FILE\n", stderr);
    return 2;
  }
  auto path = wyrl::pipeline::buildRawSessionArtifact(std::string(args[2]), std::string(args[3]),
                                                      redactor, redactConfig());
  if (!path) {
    std::fprintf(stderr, "Error: %s\n", path.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", path->c_str());
  return 0;
}

// "--skeleton P FILE": the skeleton lines, as built before compression.
int runSkeleton(Args args) {
  const wyrl::pipeline::Provider* row = wyrl::pipeline::FindProvider(args[0], wyrl::agents::Registry());
  if (row == nullptr || !row->BuildSkeleton) {
    std::fprintf(stderr, "Error: unsupported provider %.*s\n", static_cast<int>(args[0].size()),
                 args[0].data());
    return 2;
  }
  auto sk = row->BuildSkeleton(std::string(args[1]), wyrl::types::Config{});
  if (!sk) {
    std::fprintf(stderr, "Error: %s\n", sk.error().message().c_str());
    return 1;
  }
  return writeOut(sk->Bytes);
}

constexpr Mode kModes[] = {
    {"--scrub", "", 0, 0, "scrub the text on standard input", runScrub},
    {"--scrub-lines", "", 0, 0, "scrub each line's JSON string as its own text", runScrubLines},
    {"--provider", "claude|codex|cursor [--artifact DIR] FILE", 2, 4,
     "redact a session file to standard output, or pack its artifact into DIR", runProvider},
    {"--skeleton", "claude FILE", 2, 2,
     "write a session file's stats-mode skeleton to standard output", runSkeleton},
};

void usage(std::FILE* to) {
  std::fputs("Usage: wyrl-redact MODE [ARGS]\n\nModes:\n", to);
  for (const Mode& m : kModes) {
    std::string head(m.flag);
    if (!m.operands.empty()) head += " " + std::string(m.operands);
    std::fprintf(to, "  %-24s %.*s\n", head.c_str(), static_cast<int>(m.help.size()),
                 m.help.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    usage(args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  for (const Mode& m : kModes) {
    if (args[0] != m.flag) continue;
    if (args.size() - 1 < m.minArgs || args.size() - 1 > m.maxArgs) {
      std::fprintf(stderr, "Error: %s takes %zu to %zu argument(s), got %zu\n", args[0].data(),
                   m.minArgs, m.maxArgs, args.size() - 1);
      return 2;
    }
    return m.run(Args(args).subspan(1));
  }
  std::fprintf(stderr, "Error: unknown mode %.*s\n\n", static_cast<int>(args[0].size()),
               args[0].data());
  usage(stderr);
  return 2;
}
