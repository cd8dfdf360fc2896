#include "internal/logger/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "internal/common/datadir.hpp"
#include "internal/common/strutil.hpp"
#include "internal/platform/fd.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::logger {
namespace {

constexpr std::uintmax_t kRotateAbove = 5 * 1024 * 1024;

struct LoggerState {
  std::mutex mu;
  bool initialized = false;
  platform::Fd fd;
  Level minLevel = Level::Info;
};

LoggerState& global() {
  static LoggerState s;
  return s;
}

Status rotateIfNeeded(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return {};  // missing file: nothing to rotate
  if (size <= kRotateAbove) return {};
  const std::string old = path + ".1";
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
    return fail("remove " + old + ": " + std::strerror(errno));
  }
  if (::rename(path.c_str(), old.c_str()) != 0) {
    return fail("rename " + path + " " + old + ": " + std::strerror(errno));
  }
  return {};
}

const char* tag(Level l) {
  switch (l) {
    case Level::Debug:
      return "[debug]";
    case Level::Warn:
      return "[warn] ";
    case Level::Error:
      return "[error]";
    default:
      return "[info] ";
  }
}

}  // namespace

Level ResolveLogLevel(std::string_view flagValue) {
  std::string v(flagValue);
  if (v.empty()) v = platform::GetenvOr("LOG_LEVEL");
  auto b = v.find_first_not_of(" \t\r\n\v\f");
  auto e = v.find_last_not_of(" \t\r\n\v\f");
  v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v == "debug") return Level::Debug;
  if (v == "warn") return Level::Warn;
  if (v == "error") return Level::Error;
  return Level::Info;
}

Status Init(Level level) {
  auto& g = global();
  std::lock_guard lock(g.mu);
  if (g.initialized) return {};
  auto dir = common::EnsureDataDir();
  if (!dir) return fail(dir.error());
  const std::string path = platform::JoinPath(*dir, "wyrl.log");
  if (auto r = rotateIfNeeded(path); !r) return r;
  auto fd = platform::Fd::Open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return fail(fd.error());
  g.fd = std::move(*fd);
  g.minLevel = level;
  g.initialized = true;
  return {};
}

void Close() {
  auto& g = global();
  std::lock_guard lock(g.mu);
  // A failed close of an append-only log loses nothing worth an error.
  (void)g.fd.Close();
  g.initialized = false;
}

bool Initialized() {
  auto& g = global();
  std::lock_guard lock(g.mu);
  return g.initialized;
}

std::string LogPath() {
  auto dir = common::DataDir();
  if (!dir) return "";
  return platform::JoinPath(*dir, "wyrl.log");
}

std::string ToLogString(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

namespace {

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Appends a piece of a record: as is when it is plain text, quoted and
// escaped when it holds a control byte, so a value read from outside (a
// session id, a file name, a service's message) can never end the line early,
// forge a record of its own or put raw NUL or escape bytes into the file.
void appendPiece(std::string& line, std::string_view piece) {
  if (hasControlByte(piece)) {
    line += common::Quote(piece);
  } else {
    line += piece;
  }
}

}  // namespace

std::string FormatMessage(std::string_view msg, const std::vector<std::string>& args) {
  std::string line;
  appendPiece(line, msg);
  if (args.size() == 1) {
    line += ' ';
    appendPiece(line, args[0]);
    return line;
  }
  size_t i = 0;
  for (; i + 1 < args.size(); i += 2) {
    line += ' ';
    appendPiece(line, args[i]);
    line += '=';
    appendPiece(line, args[i + 1]);
  }
  if (i < args.size()) {
    line += ' ';
    appendPiece(line, args[i]);
  }
  return line;
}

void Write(Level level, std::string_view msg, const std::vector<std::string>& args) {
  auto& g = global();
  std::lock_guard lock(g.mu);
  if (!g.initialized || !g.fd.valid() || static_cast<int>(level) < static_cast<int>(g.minLevel)) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = tag(level);
  line += ' ';
  line += when;
  line += ' ';
  line += FormatMessage(msg, args);
  line += '\n';
  // One append write per line so concurrent processes never interleave
  // within a line (a retried short write could), and a failed log write is
  // not worth failing the command for.
  [[maybe_unused]] auto n = ::write(g.fd.get(), line.data(), line.size());
}

}  // namespace wyrl::logger
