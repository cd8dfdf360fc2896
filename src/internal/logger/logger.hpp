// The process-wide log: one line per record appended to wyrl.log in the data
// directory. Logging never fails its caller; lines written before Init, after
// Close or after a failed Init are dropped.
//
// Line format: "<tag padded to 7> <local time> <message>[ key=value ...]".
// The message, keys and values are written as given unless they hold a control
// byte (below 0x20, or DEL): such a piece is written quoted and escaped as Go's
// %q would, so one record is always exactly one line.
// Arguments after the message are key/value pairs; a single argument is
// appended alone, and with an odd count the last one is appended alone.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/errors/errors.hpp"

namespace wyrl::logger {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// Parses a --log-level value (falling back to $LOG_LEVEL when empty).
Level ResolveLogLevel(std::string_view flagValue);

// Opens (rotating first when over 5 MiB) the log file. Does nothing when
// already initialized. On failure the logger stays uninitialized.
Status Init(Level level);
void Close();
bool Initialized();

// <data directory>/wyrl.log, or "" when the data directory is unknown.
std::string LogPath();

// The text of a value in its default form, as the log prints it.
inline std::string ToLogString(std::string_view s) { return std::string(s); }
inline std::string ToLogString(const std::string& s) { return s; }
inline std::string ToLogString(const char* s) { return s == nullptr ? "" : s; }
inline std::string ToLogString(bool b) { return b ? "true" : "false"; }
inline std::string ToLogString(const wyrl::Error& e) { return e.message(); }
std::string ToLogString(double d);
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string ToLogString(T v) {
  return std::to_string(v);
}

// Writes one record (used by the level helpers below; also for tests).
void Write(Level level, std::string_view msg, const std::vector<std::string>& args);

// Formats a record without the tag and time ("msg k=v ..."); exposed for tests.
std::string FormatMessage(std::string_view msg, const std::vector<std::string>& args);

template <class... A>
void Log(Level level, std::string_view msg, const A&... args) {
  if (!Initialized()) return;
  Write(level, msg, std::vector<std::string>{ToLogString(args)...});
}
template <class... A>
void Debug(std::string_view msg, const A&... args) {
  Log(Level::Debug, msg, args...);
}
template <class... A>
void Info(std::string_view msg, const A&... args) {
  Log(Level::Info, msg, args...);
}
template <class... A>
void Warn(std::string_view msg, const A&... args) {
  Log(Level::Warn, msg, args...);
}
template <class... A>
void Error(std::string_view msg, const A&... args) {
  Log(Level::Error, msg, args...);
}

}  // namespace wyrl::logger
