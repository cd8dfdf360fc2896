// Claude Code's hook events.
#include "agents/claude/hooks.hpp"

#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>

#include "agents/claude/session_files.hpp"
#include "agents/claude/statusline.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/detach/detach.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/json/decode.hpp"
#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/batch.hpp"
#include "internal/pipeline/config.hpp"
#include "internal/pipeline/hooks.hpp"
#include "internal/platform/fd.hpp"
#include "internal/secretscan/secretscan.hpp"

namespace wyrl::claude {

using namespace wyrl::pipeline;  // NOLINT: the hook machinery these handlers are built on
using Clock = std::chrono::steady_clock;

// Refuses a payload that is not a JSON object. Without session_id, the cause lists the present
// keys in brackets, so {"a":1,"b":2} gives "[a b]". The id is decoded, then validated, and is
// written to sessionID only once it passes. Up to five known members are then copied as their raw
// JSON text, with "timestamp" added.
Result<std::string> buildStatuslineCapture(const std::string& payload, int64_t now,
                                           std::string& sessionID) {
  auto members = json::ScanObject(payload);
  // A scan that succeeds on a non-object still fails here, with a fixed message rather than the
  // scan's error.
  if (!members || json::TypeOf(payload) != json::Type::Object) {
    return fail(members ? Error("json: cannot unmarshal into an object") : members.error());
  }
  const json::Member* sid = json::FindMember(*members, "session_id");
  if (sid == nullptr) {
    std::string present;
    for (const auto& m : *members) present += (present.empty() ? "" : " ") + m.key;
    return fail(Error(ErrStatuslineMissingSessionID, Error("[" + present + "]")));
  }
  auto id = json::DecodeString(sid->raw);
  if (!id) return fail(Error(ErrStatuslineBadSessionID, id.error()));
  if (!ValidSessionID(*id)) return fail(Error(ErrStatuslineInvalidSessionID, Error(*id)));
  sessionID = *id;
  json::Value capture = json::Value::Object();
  // Absent members are left out rather than written as null.
  for (const char* key : {"version", "model", "cost", "context_window", "rate_limits"}) {
    if (const json::Member* m = json::FindMember(*members, key)) capture.set(key, json::Value::Raw(m->raw));
  }
  capture.set("timestamp", json::Value::Int(now));
  return json::Encode(capture);
}

// Sets the process-wide HTTP deadline before the auth check; every path returns success, including
// when not logged in.
Status RunCheckAuth(const Provider&) {
  httpclient::SetProcessDeadline(Clock::now() + kSessionStartBudget);
  if (!ensureHookAuth()) return {};
  printSessionStartWarning(readHookCwd());
  return {};
}

// Only spawns a detached "sync --provider <name>" and returns the spawn's status.
Status RunOnSessionStart(const Provider& p) {
  return detach::spawnDefault({"sync", "--provider", std::string(p.Name)});
}

// Only a config or stdin failure is returned; upload failures are logged. When a detached child
// takes over the found session file, the handler returns at once.
Status RunOnSessionEnd(const Provider& p) {
  setSessionEndDeadline();
  if (!ensureHookAuth()) return {};
  auto cfg = loadConfig();
  if (!cfg) return fail(cfg.error());
  std::string raw;
  auto in = ReadStdinInput(&raw);
  if (!in) return failWrap("reading stdin", in.error());
  auto path = FindRawSessionFile(*in, *cfg);
  if (path && handedToDetachedChild(p, "OnSessionEnd", *path, raw)) return {};
  // The rule set and the prefilter load while the redaction reads the
  // session, and the HTTP library, needed only for the uploads that follow
  // the redaction, after them: on the core the redaction leaves free.
  std::jthread preload([redacting = path.has_value()] {
    if (redacting) secretscan::Prepare();
    httpclient::Preload();
  });
  if (!path) {
    logger::Warn("resolving raw Claude hook session", "err", path.error());
  } else if (auto r = uploadRawHook(p, *path, *cfg); !r) {
    logger::Warn("raw Claude hook upload failed", "err", r.error());
  }
  // Runs whether or not the raw upload succeeded or a session file was found, keyed by the session
  // id read from stdin.
  if (auto r = uploadStatuslineSession(p, in->SessionID, *cfg, Output::Log); !r) {
    logger::Warn("raw Claude statusline hook upload failed", "err", r.error());
  }
  return {};
}

// Every failure is logged and the handler still returns success. Stdin is read up to
// kStatuslineInputLimit bytes or until the wait runs out.
Status RunOnStatusLine(const Provider&) {
  auto data = ReadStdinBounded(kStatuslineInputLimit, Clock::now() + kStatuslineInputWait);
  if (!data) {
    logger::Error("statusline hook: reading stdin", "err", data.error());
    return {};
  }
  if (data->empty()) {
    logger::Warn("statusline hook: empty stdin, no payload received; nothing written");
    return {};
  }
  std::string sessionID;
  auto line = buildStatuslineCapture(*data, common::NowUnix(), sessionID);
  if (!line) {
    const Error& e = line.error();
    // The sentinel picks the message and its cause supplies the detail; any other error is logged
    // with the payload size.
    const std::string detail = e.cause() ? e.cause()->message() : "";
    if (is(e, ErrStatuslineMissingSessionID)) {
      logger::Error("statusline hook: missing session_id in status line input", "fields_present", detail);
    } else if (is(e, ErrStatuslineBadSessionID)) {
      logger::Error("statusline hook: parsing session_id", "err", detail);
    } else if (is(e, ErrStatuslineInvalidSessionID)) {
      logger::Error("statusline hook: invalid session_id", "session_id", detail);
    } else {
      logger::Error("statusline hook: parsing JSON", "err", e, "bytes", static_cast<int64_t>(data->size()));
    }
    return {};
  }
  // The directory is created with mode 0700 before the path is formed. StatuslinePath can still
  // refuse the id.
  const std::string dir = StatuslineDir();
  if (auto r = common::MkdirAll(dir, 0700); !r) {
    logger::Error("statusline hook: creating statusline dir", "err", r.error(), "dir", dir);
    return {};
  }
  auto target = StatuslinePath(sessionID);
  if (!target) {
    logger::Error("statusline hook: invalid session_id", "session_id", sessionID);
    return {};
  }
  const std::string& path = *target;
  // Appends to the per-session file, creating it with mode 0644 when missing.
  auto fd = platform::Fd::Open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) {
    logger::Error("statusline hook: opening statusline file", "err", fd.error(), "path", path);
    return {};
  }
  // One write of the whole line: appends from concurrent hooks never
  // interleave within a line.
  auto written = fd->WriteAll(*line + "\n");
  // Close runs even after a failed write; the write's error is the one logged when both fail.
  auto closed = fd->Close();
  if (!written || !closed) {
    logger::Error("statusline hook: writing statusline file", "err", !written ? written.error() : closed.error(),
                  "path", path);
  }
  return {};
}

}  // namespace wyrl::claude
