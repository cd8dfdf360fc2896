// Claude Code's hook events; `p` is the row the command belongs to.
#pragma once

#include <cstdint>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/pipeline/provider.hpp"

namespace wyrl::claude {

Status RunCheckAuth(const pipeline::Provider& p);
Status RunOnSessionStart(const pipeline::Provider& p);
Status RunOnSessionEnd(const pipeline::Provider& p);
Status RunOnStatusLine(const pipeline::Provider& p);

// Why a status-line payload was refused; the cause holds the detail (the
// fields present, the decoding error, the refused id).
inline constexpr Sentinel ErrStatuslineMissingSessionID{"missing session_id"};
inline constexpr Sentinel ErrStatuslineBadSessionID{"parsing session_id"};
inline constexpr Sentinel ErrStatuslineInvalidSessionID{"invalid session_id"};

// The status-line capture line for a payload (keys in byte order, plus
// "timestamp"), or an error naming what was wrong; sessionID is filled.
Result<std::string> buildStatuslineCapture(const std::string& payload, int64_t now,
                                           std::string& sessionID);


}  // namespace wyrl::claude
