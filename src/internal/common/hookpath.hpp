// The one check on a file an agent's hook input names for upload.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace wyrl::common {

// Why the transcript an agent's hook input names ("transcript_path") may not
// be read, or "" when it may. The hook uploads that file, so it is taken only
// when it resolves (links followed) to a regular file below one of the
// agent's own folders `roots`: never a file elsewhere on the disk, and never
// a FIFO or device that would block the hook. A root that does not resolve
// holds nothing. The reasons, each ending in the path as given:
//   "transcript_path file not found: <path>"
//   "transcript_path is not a regular file: <path>"
//   "transcript_path is outside <where>: <path>"
std::string TranscriptPathRejection(const std::string& path, std::span<const std::string> roots,
                                    std::string_view where);

}  // namespace wyrl::common
