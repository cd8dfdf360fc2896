/*
 * Decides whether a file an agent's hook or folder listing points to may be read. CheckAgentFile
 * resolves the path and matches it against the folders, TranscriptPathRejection turns that verdict
 * into a message, and CheckListedFile judges listed entries from their remembered lstat status.
 */
#include "internal/common/pathcheck.hpp"

#include <sys/stat.h>

#include "internal/common/fileutil.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::common {

AgentFile CheckAgentFile(const std::string& path, std::span<const AgentFolder> folders) {
  const auto real = platform::RealPath(path);
  struct stat st;
  if (!real || ::stat(real->c_str(), &st) != 0) return AgentFile::NotFound;
  if (!S_ISREG(st.st_mode)) return AgentFile::NotRegular;
  // The verdict stays Outside unless some folder contains the file. A folder whose name rule
  // rejects the file gives Misnamed, but a later folder can still take it.
  AgentFile verdict = AgentFile::Outside;
  for (const auto& folder : folders) {
    const auto root = platform::RealPath(folder.dir);
    // Below the root: a root that is itself a file is no folder to read from.
    if (!root || *real == *root || !platform::PathWithin(*real, *root)) continue;
    std::string_view rel(*real);
    rel.remove_prefix(root->size());
    while (rel.starts_with('/')) rel.remove_prefix(1);
    if (folder.named == nullptr || folder.named(rel)) return AgentFile::Taken;
    verdict = AgentFile::Misnamed;
  }
  return verdict;
}

std::string TranscriptPathRejection(const std::string& path, std::span<const AgentFolder> folders,
                                    std::string_view where) {
  switch (CheckAgentFile(path, folders)) {
    case AgentFile::Taken:
      return "";
    case AgentFile::NotFound:
      return "transcript_path file not found: " + path;
    case AgentFile::NotRegular:
      return "transcript_path is not a regular file: " + path;
    case AgentFile::Outside:
      break;
    case AgentFile::Misnamed:
      return "transcript_path is not a session file in " + std::string(where) + ": " + path;
  }
  return "transcript_path is outside " + std::string(where) + ": " + path;
}

ListedFile CheckListedFile(const std::string& path, const std::string& root) {
  struct stat st;
  if (!LstatRemembered(path, st)) return ListedFile::Gone;
  if (S_ISLNK(st.st_mode)) {
    const auto target = platform::RealPath(path);
    // A link whose target RealPath cannot resolve is reported as leading out, not as gone.
    if (!target || !platform::PathWithin(*target, root)) return ListedFile::LinkLeadsOut;
    // The target's status is asked of the kernel; only the link's own status came from the memo.
    if (::stat(target->c_str(), &st) != 0) return ListedFile::Gone;
  }
  return S_ISREG(st.st_mode) ? ListedFile::Regular : ListedFile::NotRegular;
}

}  // namespace wyrl::common
