// Fuzzes what the hook handlers read from an agent's standard input: the
// hook document and the status-line payload. Beyond "no crash, no leak, no
// undefined behaviour", every input checks that
// - a hook document is accepted only when it is JSON, and then every field
//   decodes or the error is a type mismatch;
// - an accepted status-line payload names a session id made only of the
//   characters a file name may safely hold, and the capture written for it is
//   one JSON object on one line that holds the time stamp given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/claude/hooks.hpp"
#include "internal/pipeline/hooks.hpp"
#include "internal/json/json.hpp"

#define WYRL_FUZZ_TARGET "hook_input_fuzz"
#include "check.hpp"

namespace {

bool safeIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wyrl;
  const std::string input(reinterpret_cast<const char*>(data), size);

  auto in = pipeline::DecodeHookInput(input);
  if (!input.empty() && !json::Validate(input)) CHECK(!in.has_value());
  if (!in && json::Validate(input)) {
    CHECK(in.error().message().rfind("json: cannot unmarshal ", 0) == 0);
  }

  constexpr std::int64_t kNow = 1700000000;
  std::string sessionID;
  auto capture = claude::buildStatuslineCapture(input, kNow, sessionID);
  if (capture) {
    CHECK(!sessionID.empty());
    for (char c : sessionID) CHECK(safeIDChar(c));
    CHECK(capture->find('\n') == std::string::npos);
    auto doc = json::Parse(*capture);
    CHECK(doc.has_value());
    CHECK(doc->isObject());
    const json::Value* ts = doc->find("timestamp");
    CHECK(ts != nullptr);
    CHECK(json::Encode(*ts) == "1700000000");
  } else {
    CHECK(!capture.error().message().empty());
  }
  return 0;
}
