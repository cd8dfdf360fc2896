// The Cursor redactor. Cursor keeps a conversation in databases, not in one
// file, so each upload candidate (a transcript, an agent store or an empty
// marker file) is replaced by a "sidecar": JSON lines assembled from every
// Cursor store for that conversation, with secrets scrubbed and file bodies,
// tool results and reasoning reduced to size statistics or stubs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/common/sink.hpp"
#include "internal/errors/errors.hpp"
#include "internal/json/json.hpp"
#include "internal/types/config.hpp"
#include "internal/types/redactor.hpp"

namespace wyrl::cursor {

// Writes the sidecar of the conversation `path` stands for. When no sidecar
// can be built, a transcript file is redacted line by line with the same
// scrub and stripping; an agent store's failure is returned.
Result<types::RedactInfo> RedactRawFile(const std::string& path, const types::Config& cfg,
                                        common::ByteSink& out);

// The conversation ID a candidate path stands for: the parent directory's
// name for "store.db", else the base name without its extension.
std::string sidecarConversationID(const std::string& path);

// ---- Redaction steps (exposed for the tests) -------------------------------

// Text a person wrote or read: system reminders and attached file or skill
// bodies removed, secrets scrubbed.
std::string redactContentText(std::string_view text);
std::string redactToolInputJSON(std::string_view toolName, std::string_view input);
// One raw JSON value of a Cursor record, under its key.
std::string scrubJSONValue(std::string_view key, std::string_view raw);
// A body that never leaves as it is: a JSON string becomes its size
// statistics, anything else the body stub.
std::string stripBodyValue(std::string_view raw);
// A raw record's members, each scrubbed under its own key, as a sorted
// object; nullopt when the value is not a JSON object.
std::optional<json::Value> scrubRecordMap(std::string_view raw);

}  // namespace wyrl::cursor
