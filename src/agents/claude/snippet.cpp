/*
 * Builds the JSON-shaped text for installing the hooks by hand. Each StatusLine registration
 * becomes a "statusLine" member. All other registrations are grouped by event name in first-seen
 * order, and each event gets one array holding every command registered for it.
 */
#include "agents/claude/snippet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/common/strutil.hpp"

namespace wyrl::claude {

using hooks::HookRegistration;

// Both "SessionStart" registrations share one line: a JSON object cannot
// name the same event twice.
std::string ManualSnippet(const std::vector<HookRegistration>& regs) {
  std::string out = "  Claude Code (~/.claude/settings.json):\n";
  out += "  {\n";
  // A vector rather than a map keeps the events in the order the registrations list them.
  std::vector<std::pair<std::string, std::vector<const HookRegistration*>>> events;
  for (const HookRegistration& reg : regs) {
    if (reg.Event == "StatusLine") {
      out += fmt::format(
          "    \"statusLine\": {{\"type\": \"command\", \"command\": {}, \"padding\": 0}},\n",
          common::Quote(reg.CommandString()));
      continue;
    }
    auto it = std::find_if(events.begin(), events.end(),
                           [&](const auto& e) { return e.first == reg.Event; });
    if (it == events.end()) {
      events.emplace_back(reg.Event, std::vector<const HookRegistration*>{&reg});
    } else {
      it->second.push_back(&reg);
    }
  }
  out += "    \"hooks\": {\n";
  for (size_t i = 0; i < events.size(); ++i) {
    std::string entries;
    for (const HookRegistration* reg : events[i].second) {
      if (!entries.empty()) entries += ", ";
      // SessionStart commands get a timeout of 10, every other event 30.
      entries +=
          fmt::format("{{\"type\": \"command\", \"command\": {}, \"timeout\": {}}}",
                      common::Quote(reg->CommandString()), reg->Event == "SessionStart" ? 10 : 30);
    }
    // A comma follows every event except the last, so the "hooks" object stays valid JSON.
    out += fmt::format("      {}: [{{\"hooks\": [{}]}}]{}\n", common::Quote(events[i].first),
                       entries, i + 1 < events.size() ? "," : "");
  }
  out += "    }\n";
  out += "  }\n";
  return out;
}

}  // namespace wyrl::claude
