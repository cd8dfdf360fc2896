// Fuzzes the readers of the files this program keeps on disk: settings.toml,
// state.json and the stored login. Beyond "no crash, no leak, no undefined
// behaviour", every input checks that
// - whatever state or login text decodes encodes to text that decodes back
//   to the same encoding (nothing read is lost or changed by a save);
// - a refused file is refused with a message, never silently;
// - settings that load load the same way twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/credentials/credentials.hpp"
#include "internal/settings/settings.hpp"
#include "internal/state/state.hpp"

#define WYRL_FUZZ_TARGET "local_files_fuzz"
#include "check.hpp"

namespace {

template <class Decode, class Encode>
void checkRoundTrip(std::string_view text, Decode decode, Encode encode) {
  auto first = decode(text);
  if (!first) {
    CHECK(!first.error().message().empty());
    return;
  }
  const std::string saved = encode(*first);
  auto again = decode(saved);
  CHECK(again.has_value());
  CHECK(encode(*again) == saved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wyrl;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  checkRoundTrip(
      input, [](std::string_view t) { return state::Decode(t); },
      [](const state::State& s) { return state::Encode(s); });
  checkRoundTrip(
      input, [](std::string_view t) { return credentials::Decode(t); },
      [](const credentials::Credentials& c) { return credentials::Encode(c); });

  auto settings = settings::Parse(input, "settings.toml");
  auto again = settings::Parse(input, "settings.toml");
  CHECK(settings.has_value() == again.has_value());
  if (!settings) {
    CHECK(!settings.error().message().empty());
    CHECK(settings.error().message() == again.error().message());
  }
  return 0;
}
