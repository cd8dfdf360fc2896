// Cursor's content-addressed blobs ("agentKv:blob:<hash>" rows of the global
// state database): JSON message objects of the agent and binary
// protocol-buffers nodes that reference other blobs by their 32-byte hash.
// Conversations point into this graph through their conversation state.
//
// The stream built here holds one redacted JSON line per blob: a message
// blob keeps its role, provider message ID, tool-call IDs and its content
// with text redacted, reasoning reduced to its presence, tool arguments to
// statistics and tool results to a short failure text; any other JSON object
// leaves scrubbed; a binary node leaves as its size and references only.
//
// Blobs never change (the key is the content's hash), so what was shipped is
// remembered per hash.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/json/json.hpp"
#include "internal/types/config.hpp"
#include "agents/cursor/db.hpp"

namespace wyrl::cursor {

inline constexpr std::string_view kAgentKvBlobPrefix = "agentKv:blob:";

// The stream's bytes and the hashes of the blobs it holds, in stream order.
// Both are empty when no record was written.
struct AgentKvStream {
  std::string Bytes;
  std::vector<std::string> Hashes;
};

// The redacted stream of the blobs reachable from the conversations inside
// the install boundary (`installedAt` in seconds, 0 = every blob; `before`
// picks the side) and, when a directory filter is configured, from
// conversations of allowed workspaces only. Hashes in `shipped` are left
// out. A missing store, or one without the key-value table, gives an empty
// stream; a read that fails half-way fails the whole stream.
Result<AgentKvStream> BuildAgentKvFile(const std::set<std::string>& shipped, int64_t installedAt,
                                       bool before, const types::Config& cfg);

// The first 16 lowercase hex digits of the SHA-256 of the bytes.
std::string AgentKvFileHash(std::string_view bytes);

// ---- Steps (exposed for the tests) ------------------------------------------

// Hash → the hashes a blob references (empty for a JSON blob or a missing
// row); shared by every closure walk of one build.
using AgentKvChildCache = std::map<std::string, std::vector<std::string>>;

// Adds to `result` every well-formed hash reachable from `roots` (roots
// included), reading blobs through `db`. Each hash is visited once per
// result set, so reference cycles end.
Status expandAgentKvClosure(const DB& db, std::set<std::string>& result,
                            const std::vector<std::string>& roots, AgentKvChildCache& cache);

// Whether the bytes, trimmed, are a JSON object.
bool agentKvBlobIsJSON(std::string_view bytes);

// One blob's record as a JSON line (without the newline).
Result<std::string> redactAgentKvBlob(std::string_view hash, std::string_view bytes);

// The failure text of a tool result: a string beginning with "Rejected:"
// or "Error", scrubbed and cut to 200 code points; null otherwise.
json::Value agentKvResultFailure(std::string_view rawResult);

}  // namespace wyrl::cursor
