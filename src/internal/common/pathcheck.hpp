// The checks on files read from an agent's folders: the one a hook input
// names, and those a listing finds.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace wyrl::common {

// One of an agent's own folders, and how the agent names the files it
// keeps there. `named` is given a file's real path relative to the folder's
// real path ('/'-separated, never empty); a null `named` takes every name.
using FileNameRule = bool (*)(std::string_view rel);
struct AgentFolder {
  AgentFolder(std::string d, FileNameRule n = nullptr) : dir(std::move(d)), named(n) {}
  std::string dir;
  FileNameRule named;
};

// Whether a session-end hook may upload the file at `path`, whichever way it
// was found (the hook input's "transcript_path" or a lookup by id): links
// are followed, and the file it resolves to must be a regular file below
// one of `folders` (a folder that does not resolve holds nothing) whose
// name there is the agent's own. Never a file elsewhere on the disk, never
// a FIFO or device that would block the hook, and never one of the agent's
// other files (its logs, terminal captures, settings).
enum class AgentFile {
  Taken,
  NotFound,    // nothing there, or a link leading nowhere
  NotRegular,  // a FIFO, device, socket or folder
  Outside,     // below none of the folders
  Misnamed,    // below a folder, but not named as the agent names its files there
};
AgentFile CheckAgentFile(const std::string& path, std::span<const AgentFolder> folders);

// Why the transcript an agent's hook input names ("transcript_path") may not
// be read, or "" when it may: CheckAgentFile's verdict, each reason ending
// in the path as given:
//   "transcript_path file not found: <path>"
//   "transcript_path is not a regular file: <path>"
//   "transcript_path is outside <where>: <path>"
//   "transcript_path is not a session file in <where>: <path>"
std::string TranscriptPathRejection(const std::string& path, std::span<const AgentFolder> folders,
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
