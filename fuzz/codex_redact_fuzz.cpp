// Fuzzes the Codex rollout redactor. Beyond "no crash, no leak, no undefined
// behaviour", every input (a rollout: lines split at "\n") checks that
// - a line the redactor reports unchanged comes out byte for byte;
// - a line that is a JSON document comes out as a JSON document;
// - streaming the same bytes from a file (RedactRawFile) writes exactly what
//   the in-memory redaction of its complete lines gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/sink.hpp"
#include "internal/json/json.hpp"
#include "internal/types/config.hpp"
#include "agents/codex/redact.hpp"

#define WYRL_FUZZ_TARGET "codex_redact_fuzz"
#include "check.hpp"
#include "session_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wyrl;
  using namespace wyrl_fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = splitLines(input);

  std::string expected;
  for (const auto& line : lines) {
    auto [out, changed] = codex::redactLine(line);
    if (!changed) CHECK(out == line);
    if (json::Validate(line)) CHECK(json::Validate(out).has_value());
    expected += out;
    expected += '\n';
  }
  CHECK(codex::redactRawLines(lines) == expected);

  writeScratch(input);
  common::StringSink sink;
  auto info = codex::RedactRawFile(scratchPath(), types::Config{}, sink);
  // A file that begins with zstd's magic number is read as a compressed
  // rollout: garbage after it is an error, not text.
  if (input.starts_with(std::string_view("\x28\xb5\x2f\xfd", 4))) return 0;
  CHECK(info.has_value());
  CHECK(sink.data() == codex::redactRawLines(splitLines(completeLines(input))));
  return 0;
}
