// Reading and writing the agents' configuration files.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/utf8/utf8.hpp"

namespace wyrl::hooks {
namespace {

std::string parentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a write to `path` must replace: the final target when `path` is a
// symbolic link (possibly dangling), so the user's link survives.
std::string resolveWriteTarget(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target.string() : parentDir(path) + "/" + target.string();
  }
  return path;
}

// Position of the first byte that is not part of valid UTF-8, or npos.
size_t firstInvalidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    if (utf8::InvalidAt(s, i, width)) return i;
    i += width;
  }
  return std::string_view::npos;
}

}  // namespace

Result<json::Value> parseJSONObject(const std::string& path, std::string_view content) {
  // Go's decoder would turn invalid UTF-8 into U+FFFD, and writing the
  // object back would then corrupt the user's text: such a file is refused.
  if (const size_t bad = firstInvalidUTF8(content); bad != std::string_view::npos) {
    return fail(
        wrap("invalid JSON in " + path, Error("invalid UTF-8 at offset " + std::to_string(bad))));
  }
  auto v = json::Parse(content, {.float64Numbers = true});
  if (!v) return fail(wrap("invalid JSON in " + path, v.error()));
  if (v->isNull()) return json::Value::Object();
  if (!v->isObject()) {
    return fail(wrap("invalid JSON in " + path,
                     Error("json: cannot unmarshal " + std::string(json::TypeName(v->type())) +
                           " into Go value of type map[string]interface {}")));
  }
  return std::move(*v);
}

Result<json::Value> readJSONFile(const std::string& path) {
  auto content = common::ReadFile(path);
  if (!content) {
    if (is(content.error(), common::kFileNotFound)) return json::Value::Object();
    return fail(content.error());
  }
  if (common::TrimSpace(*content).empty()) return json::Value::Object();
  return parseJSONObject(path, *content);
}

Status writeJSONFile(const std::string& path, const json::Value& object) {
  const std::string text =
      json::Encode(object, {.indent = "  ", .float64Numbers = true, .trailingNewline = true});
  return writeConfigFile(path, text);
}

Status writeConfigFile(const std::string& path, std::string_view data) {
  if (auto r = common::MkdirAll(parentDir(path), 0700); !r) return r;
  const std::string target = resolveWriteTarget(path);
  mode_t mode = 0644;
  if (struct stat st; ::stat(target.c_str(), &st) == 0) {
    // The rename would replace a file the user made read-only; writing in
    // place would be refused, and so is this.
    if (::access(target.c_str(), W_OK) != 0) return fail(common::ErrnoError("open", target));
    mode = st.st_mode & 07777;
  }
  return common::WriteFileAtomic(target, data, mode);
}

}  // namespace wyrl::hooks
