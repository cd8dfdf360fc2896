/*
 * Holds the hooks' shared steps: bounded reads of the agent's JSON on standard input, decoding it
 * into HookInput, the login check, the session-start monitoring message, and the session-end
 * deadline and hand-off. Every input read goes through readHookStdin, which caps ReadStdinBounded
 * by kHookInputWait and the process deadline in force, so callers set that deadline first.
 * Standard input can be read only once per process: after readHookCwd has consumed it, it cannot
 * be decoded again. Messages for the agent are single JSON lines written to stdout and flushed at
 * once.
 */
#include "internal/pipeline/hooks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "internal/pipeline/batch.hpp"
#include "internal/pipeline/config.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/auth/auth.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/credentials/credentials.hpp"
#include "internal/detach/detach.hpp"
#include "internal/dirfilter/dirfilter.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/json/decode.hpp"
#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/fd.hpp"
#include "internal/secretscan/secretscan.hpp"
#include "internal/settings/settings.hpp"
#include "internal/uploader/uploader.hpp"

namespace wyrl::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Reads standard input to its end, at most `limit` bytes (more is an
// error) and until `deadline` at most: input still open then (an agent
// that keeps the pipe open) is taken as what was read so far, with a warn
// log line, so a hook never waits on its input forever.
Result<std::string> ReadStdinBounded(size_t limit, Clock::time_point deadline) {
  std::string data;
  char buf[65536];
  for (;;) {
    // Rounding up keeps 0.4 ms left from becoming a 0 ms poll. The clamp turns a passed deadline
    // into an immediate poll and splits long waits into polls of at most 60 s.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    const int ready =
        ::poll(&pfd, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000)));
    // A signal interrupts the poll; the loop retries with a freshly computed timeout.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(std::string("poll /dev/stdin: ") + std::strerror(errno));
    if (ready == 0) {
      // A poll can time out before the deadline because of the 60 s cap; the loop waits again.
      if (Clock::now() < deadline) continue;
      logger::Warn("hook stdin still open at its time limit; using the bytes read so far", "bytes",
                   static_cast<int64_t>(data.size()));
      return data;
    }
    // At most one byte past the limit is ever read, which is enough to detect oversize input: with
    // a 16 MiB limit and 16 MiB already read, want is 1.
    const size_t want = std::min(sizeof buf, limit + 1 - data.size());
    ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0 && errno == EINTR) continue;
    // Non-blocking input with nothing ready goes back to poll rather than failing.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return fail(std::string("read /dev/stdin: ") + std::strerror(errno));
    // End of file: the input is complete.
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    // With a limit of 10 bytes, reading 11 bytes fails here instead of returning a truncated
    // input.
    if (data.size() > limit) {
      return fail(Error("standard input larger than " + std::to_string(limit) + " bytes",
                        ErrHookInputTooLarge));
    }
  }
}

namespace {

// The agent's input to a hook that may go on to the network: read by the
// hook's process deadline, and a few seconds at most.
Result<std::string> readHookStdin() {
  // With the 8 s session-start budget this is 5 s; with only 3 s of budget left it is 3 s.
  const auto deadline = std::min(Clock::now() + kHookInputWait, httpclient::ProcessDeadline());
  return ReadStdinBounded(kHookInputLimit, deadline);
}

// Returns false and sets err when fstat fails, so callers must check err before trusting the
// result.
bool stdinIsCharDevice(Status& err) {
  struct stat st;
  if (::fstat(STDIN_FILENO, &st) != 0) {
    err = fail(std::string("fstat /dev/stdin: ") + std::strerror(errno));
    return false;
  }
  return S_ISCHR(st.st_mode);
}

void printSystemMessage(const std::string& text) {
  json::Value v = json::Value::Object();
  v.set("systemMessage", json::Value::String(text));
  std::string line = json::Encode(v) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<types::HookInput> DecodeHookInput(const std::string& data) {
  types::HookInput in;
  // Empty input, such as a pipe closed at once, gives a default HookInput instead of a parse
  // error.
  if (data.empty()) return in;
  auto doc = json::Parse(data);
  if (!doc) return fail(doc.error());
  json::RecordDecoder d(*doc, "HookInput");
  d.field("session_id", in.SessionID)
      .field("transcript_path", in.TranscriptPath)
      .field("conversation_id", in.ConversationID)
      .field("generation_id", in.GenerationID)
      .field("reason", in.Reason)
      .field("final_status", in.FinalStatus)
      .field("duration_ms", in.DurationMS);
  // Field errors gathered by the chained field calls surface here, once.
  if (auto st = d.status(); !st) return fail(st.error());
  return in;
}

Result<types::HookInput> ReadStdinInput(std::string* raw) {
  Status err;
  bool terminal = stdinIsCharDevice(err);
  // The fstat error is checked before the terminal result, which is meaningless when fstat failed.
  if (!err) return failWrap("stat stdin", err.error());
  if (terminal) return types::HookInput{};
  auto data = readHookStdin();
  if (!data) return failWrap("reading stdin", data.error());
  auto in = DecodeHookInput(*data);
  if (!in) return failWrap("parsing stdin JSON", in.error());
  // raw is filled only after a successful decode, so a caller never holds bytes of rejected input.
  if (raw != nullptr) *raw = std::move(*data);
  return in;
}

Result<std::string> ReadRawHookStdin() {
  Status err;
  bool terminal = stdinIsCharDevice(err);
  if (!err) return failWrap("stat stdin", err.error());
  if (terminal) return std::string();
  return readHookStdin();
}

std::string readHookCwd() {
  Status err;
  // A stat error or a terminal gives "", keeping the never-fails contract.
  if (stdinIsCharDevice(err) || !err) return "";
  auto data = readHookStdin();
  // Read errors, empty input, bad JSON and non-object JSON all give "".
  if (!data || data->empty()) return "";
  auto doc = json::Parse(*data);
  if (!doc || !doc->isObject()) return "";
  const json::Value* cwd = doc->find("cwd");
  if (cwd == nullptr || !cwd->isString()) return "";
  return cwd->str();
}

bool ensureHookAuth() {
  auto token = auth::EnsureFreshToken();
  // Timeouts say nothing about the login, so no authentication message is printed.
  if (!token && (is(token.error(), credentials::ErrLockTimeout) ||
                 is(token.error(), httpclient::ErrDeadlineExceeded))) {
    // Nothing says the login is bad: telling the user to log in again
    // would be wrong. The next hook or sync tries again.
    logger::Warn("hook auth check ran out of time", "err", token.error());
    return false;
  }
  if (!token) {
    std::fputs(
        "{\"systemMessage\": \"Wyrlhaven: Authentication failed. Please run wyrl auth to login.\"}\n",
        stdout);
    std::fflush(stdout);
    logger::Warn("hook auth refresh failed", "err", token.error());
    return false;
  }
  // An empty token means no stored login: the hook stops without printing anything.
  return !token->empty();
}

void printSessionStartWarning(const std::string& cwd) {
  auto s = settings::Load();
  // When settings fail to load, default settings are used, so the message is still printed.
  settings::Settings cfg;
  if (!s) {
    logger::Warn("loading settings for session warning", "err", s.error());
  } else {
    cfg = *s;
  }
  // Only an explicit false silences the message; an unset value shows it.
  if (cfg.Session.MonitoringWarning.has_value() && !*cfg.Session.MonitoringWarning) return;
  auto filter = dirfilter::NewWithDeny(cfg.Directories.Allowlist, cfg.Directories.Denylist);
  switch (filter.Classify(cwd)) {
    case dirfilter::VerdictAllowlisted:
      printSystemMessage(
          "This session is being monitored by Wyrlhaven: working directory matched an allowlist entry "
          "in your wyrl settings.");
      break;
    case dirfilter::VerdictDenylisted:
      printSystemMessage(
          "This session is NOT being monitored by Wyrlhaven: working directory matched a denylist entry "
          "in your wyrl settings.");
      break;
    case dirfilter::VerdictNotAllowlisted:
      printSystemMessage(
          "This session is NOT being monitored by Wyrlhaven: wyrl is using an allowlist, and working "
          "directory does not match any entries.");
      break;
    // Any other verdict gets the standard message.
    default:
      printSystemMessage("This session is being monitored by Wyrlhaven: standard hook configurations.");
      break;
  }
}

Status RunSessionStartSync(const Provider& p) {
  httpclient::SetProcessDeadline(Clock::now() + kSessionStartBudget);
  if (!ensureHookAuth()) return {};
  printSessionStartWarning(readHookCwd());
  return detach::spawnDefault({"sync", "--provider", std::string(p.Name)});
}

bool handedToDetachedChild(const Provider& p, const char* event, const std::string& path,
                           const std::string& input) {
  // A detached child always uploads by itself, so it never spawns another child.
  if (detach::IsDetachedChild()) return false;
  struct stat st;
  // With the limit at 2 << 20 = 2097152 bytes, a file of exactly that size still uploads inline. A
  // file that cannot be stat'ed also stays here.
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= kSessionEndInlineBytes) return false;
  // The child gets the same agent, event and input, and runs the hook again.
  if (auto r = detach::spawnDefault({"hook", std::string(p.Name), event}, input); !r) {
    logger::Warn("starting detached session-end upload; uploading here", "err", r.error());
    return false;
  }
  logger::Info("session-end upload handed to a detached child", "file", path, "bytes",
               static_cast<int64_t>(st.st_size));
  return true;
}

void setSessionEndDeadline() {
  // The detached child gets 10 minutes; the hook itself gets 25 s, under the agent's 30 s.
  httpclient::SetProcessDeadline(Clock::now() + (detach::IsDetachedChild()
                                                     ? std::chrono::seconds(kDetachedUploadBudget)
                                                     : kSessionEndBudget));
}

}  // namespace wyrl::pipeline
