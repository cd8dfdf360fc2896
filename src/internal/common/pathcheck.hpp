// The checks on files read from an agent's folders: the one a hook input
// names, and those a listing finds.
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

// What a listing of an agent's folder found at `path`, judged without
// blocking: its real path must stay inside `root` (canonical), and it must
// be a regular file (a FIFO or device named like a log would block or never
// end a read). Its status comes from the active StatMemo when the walk
// remembered it.
enum class ListedFile {
  Regular,       // a regular file, or a link to one inside root
  Gone,          // it (or its link's target) cannot be examined
  LinkLeadsOut,  // a link whose target lies outside root
  NotRegular,    // anything else: a FIFO, device, socket or folder
};
ListedFile CheckListedFile(const std::string& path, const std::string& root);

}  // namespace wyrl::common
