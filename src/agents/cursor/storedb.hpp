// Cursor's agent store: one small SQLite database per conversation
// (<chats>/<dir>/<conversation id>/store.db), possibly in several copies. It
// holds a hex-encoded JSON metadata row, a protocol-buffers root blob listing
// the message blobs in order, and one JSON blob per message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace wyrl::cursor {

struct ParsedConversation;

// The first copy of the conversation `id` under `chatsDir` that yields a
// conversation. A copy that fails to parse is logged (warning) and the next
// one is tried; the first such error is returned only when no copy yields a
// conversation.
Result<std::optional<ParsedConversation>> QueryStoreDBConversationByID(const std::string& chatsDir,
                                                                       const std::string& id);

// One store.db; none (no error) when it has no metadata, no root blob or no
// usable message.
Result<std::optional<ParsedConversation>> QueryStoreDBConversation(const std::string& path);

// The workspace folder one store.db names in its root blob, or "".
Result<std::string> storeDBWorkspacePath(const std::string& path);

// The root blob's top-level fields: the message blob ids (field 1, exactly
// 32 bytes, as 64 lowercase hex digits) in order, and the first non-empty
// workspace URI (field 9). A malformed field ends the walk; what was read
// before it is kept.
struct StoreDBRoot {
  std::vector<std::string> MessageIDs;
  std::string WorkspaceURI;
};
StoreDBRoot parseStoreDBRoot(std::string_view data);

// The store's metadata row, decoded.
struct StoreDBMeta {
  std::string AgentID;
  std::string LatestRootBlobID;
  std::string Name;
  std::string LastUsedModel;
  int64_t CreatedAt = 0;
};
// The metadata from the meta row's text: hexadecimal (white space around
// allowed) of a JSON object.
Result<StoreDBMeta> decodeStoreDBMeta(std::string_view hexText);

}  // namespace wyrl::cursor
