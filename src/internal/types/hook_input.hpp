// The JSON document an agent writes to a hook's standard input.
#pragma once

#include <cstdint>
#include <string>

namespace wyrl::types {

struct HookInput {
  std::string SessionID;       // "session_id"
  std::string TranscriptPath;  // "transcript_path"
  std::string ConversationID;  // "conversation_id"
  std::string GenerationID;    // "generation_id"
  std::string Reason;          // "reason"
  std::string FinalStatus;     // "final_status"
  int64_t DurationMS = 0;      // "duration_ms"
};

}  // namespace wyrl::types
