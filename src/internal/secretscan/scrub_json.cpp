// Scrubbing the string values and member names of a JSON document. The
// document is walked
// with an explicit stack (a deeply nested line must not exhaust the C stack);
// a container is re-encoded only when something inside it changed, so an
// unchanged document keeps its exact bytes.
#include <algorithm>
#include <numeric>
#include <optional>

#include "internal/common/strutil.hpp"
#include "internal/json/json.hpp"
#include "internal/secretscan/secretscan.hpp"

namespace wyrl::secretscan {
namespace {

struct Frame {
  bool object = false;
  const SkipScope* scope = nullptr;                  // what this container's members may skip
  std::vector<json::Member> members;                 // object
  std::vector<std::string_view> items;               // array
  std::vector<std::optional<std::string>> replaced;  // per child: its new JSON text
  std::size_t next = 0;
  bool changed = false;

  std::size_t count() const { return object ? members.size() : items.size(); }
  std::string_view child(std::size_t i) const { return object ? members[i].raw : items[i]; }
};

// The child's JSON as the container writes it: its replacement, or the
// original compacted (as Go re-encodes a json.RawMessage).
bool appendChild(std::string& out, const Frame& f, std::size_t i) {
  if (f.replaced[i]) {
    out += *f.replaced[i];
    return true;
  }
  auto compact = json::CompactRaw(f.child(i));
  if (!compact) return false;
  out += *compact;
  return true;
}

// The container re-encoded compact, object keys in byte order; nullopt when
// a child cannot be re-encoded.
std::optional<std::string> encode(const Frame& f) {
  std::string out;
  if (!f.object) {
    out += '[';
    for (std::size_t i = 0; i < f.items.size(); ++i) {
      if (i > 0) out += ',';
      if (!appendChild(out, f, i)) return std::nullopt;
    }
    out += ']';
    return out;
  }
  std::vector<std::size_t> order(f.members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&f](std::size_t a, std::size_t b) {
    return f.members[a].key < f.members[b].key;  // byte order: char_traits compares unsigned
  });
  out += '{';
  for (std::size_t n = 0; n < order.size(); ++n) {
    if (n > 0) out += ',';
    json::AppendQuoted(out, f.members[order[n]].key);
    out += ':';
    if (!appendChild(out, f, order[n])) return std::nullopt;
  }
  out += '}';
  return out;
}

// How deep strings that hold JSON are looked into (a string in a document
// held by a string ...), and the least size worth trying: "{}" holds nothing.
constexpr int kMaxEmbedDepth = 4;
constexpr std::size_t kMinEmbedded = 7;  // {"a":1}

struct Edit {
  std::size_t at;
  std::size_t size;
  std::string text;
};

// The span of the quoted member name written before a member's value
// `value`, inside `doc` (both valid JSON, the value a span of the document).
std::optional<std::string_view> nameBefore(std::string_view doc, std::string_view value) {
  std::size_t i = static_cast<std::size_t>(value.data() - doc.data());
  auto skipSpace = [&] {
    while (i > 0 &&
           (doc[i - 1] == ' ' || doc[i - 1] == '\t' || doc[i - 1] == '\n' || doc[i - 1] == '\r')) {
      --i;
    }
  };
  skipSpace();
  if (i == 0 || doc[i - 1] != ':') return std::nullopt;
  --i;
  skipSpace();
  if (i == 0 || doc[i - 1] != '"') return std::nullopt;
  const std::size_t end = i;
  --i;
  // The opening quote is the first one back not escaped: a quote inside a
  // name follows an odd run of backslashes.
  while (i > 0) {
    --i;
    if (doc[i] != '"') continue;
    std::size_t slashes = 0;
    while (slashes < i && doc[i - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return doc.substr(i, end - i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Scrubber::scrubEmbeddedJSON(std::string_view text, int depth) const {
  if (depth >= kMaxEmbedDepth) return std::nullopt;
  const std::string_view doc = common::TrimSpace(text);
  if (doc.size() < kMinEmbedded || (doc.front() != '{' && doc.front() != '[') ||
      (doc.back() != '}' && doc.back() != ']')) {
    return std::nullopt;
  }
  std::vector<Edit> edits;
  // A string of the document, scrubbed as what it decodes to; a changed one
  // is written back quoted in its place.
  auto leaf = [&](std::string_view raw) {
    auto s = json::DecodeString(raw);
    if (!s) return;
    if (std::optional<std::string> r = scrubChangedAt(*s, depth + 1)) {
      edits.push_back(
          Edit{static_cast<std::size_t>(raw.data() - text.data()), raw.size(), json::Quote(*r)});
    }
  };
  std::vector<std::string_view> todo{doc};
  bool top = true;
  while (!todo.empty()) {
    const std::string_view c = todo.back();
    todo.pop_back();
    std::vector<std::string_view> children;
    if (c.front() == '{') {
      auto members = json::ScanObject(c);
      if (!members) {
        if (top) return std::nullopt;  // not JSON: a text like any other
        continue;
      }
      for (const json::Member& m : *members) {
        if (std::optional<std::string> k = scrubChangedAt(m.key, depth + 1)) {
          if (auto name = nameBefore(c, m.raw)) {
            edits.push_back(Edit{static_cast<std::size_t>(name->data() - text.data()), name->size(),
                                 json::Quote(*k)});
          }
        }
        children.push_back(m.raw);
      }
    } else {
      auto items = json::ScanArray(c);
      if (!items) {
        if (top) return std::nullopt;
        continue;
      }
      children = std::move(*items);
    }
    top = false;
    for (std::string_view child : children) {
      child = common::TrimSpace(child);
      if (child.empty()) continue;
      if (child.front() == '"') {
        leaf(child);
      } else if (child.front() == '{' || child.front() == '[') {
        todo.push_back(child);
      }
    }
  }
  if (edits.empty()) return std::nullopt;
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const Edit& e : edits) {
    if (e.at < pos) continue;  // a repeated name's member: already written
    out.append(text.substr(pos, e.at - pos));
    out += e.text;
    pos = e.at + e.size;
  }
  out.append(text.substr(pos));
  return out;
}

const SkipScope* SkipScope::member(std::string_view name) const {
  for (const auto& [key, scope] : nested) {
    if (key == name) return &scope;
  }
  return nullptr;
}

Scrubbed Scrubber::ScrubJSON(std::string_view raw, const SkipScope& skip, NameMemo* memo) const {
  std::vector<Frame> stack;
  // Scrubs a string or scalar at once (setting `leaf` when it changed), or
  // opens a frame for a container whose members `scope` governs. Returns true
  // when a frame was pushed. A part that does not decode stays as it is.
  auto begin = [&](std::string_view value, std::optional<std::string>& leaf,
                   const SkipScope* scope) {
    value = common::TrimSpace(value);
    if (value.empty()) return false;
    switch (value.front()) {
      case '"': {
        auto s = json::DecodeString(value);
        if (!s) return false;
        if (std::optional<std::string> r = scrubChanged(*s)) leaf = json::Quote(*r);
        return false;
      }
      case '[': {
        auto items = json::ScanArray(value);
        if (!items) return false;
        Frame f;
        f.scope = scope;  // a list's scope applies to each of its objects
        f.items = std::move(*items);
        f.replaced.resize(f.items.size());
        stack.push_back(std::move(f));
        return true;
      }
      case '{': {
        auto members = json::ScanObject(value);
        if (!members) return false;
        Frame f;
        f.object = true;
        f.scope = scope;
        f.members = std::move(*members);
        f.replaced.resize(f.members.size());
        stack.push_back(std::move(f));
        return true;
      }
      default:
        return false;  // numbers, true, false, null
    }
  };

  std::optional<std::string> result;
  if (begin(raw, result, &skip)) {
    for (;;) {
      Frame& f = stack.back();
      if (f.next < f.count()) {
        const std::size_t i = f.next++;
        const SkipScope* childScope = f.scope;
        if (f.object) {
          // A skipped member is not looked into at all, its name included.
          if (f.scope != nullptr && f.scope->keys.contains(f.members[i].key)) continue;
          childScope = f.scope != nullptr ? f.scope->member(f.members[i].key) : nullptr;
          // Names carry data too (answers keyed by the question asked).
          std::string& name = f.members[i].key;
          if (memo == nullptr || !memo->known(name)) {
            if (std::optional<std::string> k = scrubChanged(name)) {
              name = std::move(*k);
              f.changed = true;
            } else if (memo != nullptr) {
              memo->remember(name);
            }
          }
        }
        std::optional<std::string> leaf;
        if (begin(f.child(i), leaf, childScope)) continue;  // `f` may now dangle: loop again
        if (leaf) {
          f.replaced[i] = std::move(leaf);
          f.changed = true;
        }
        continue;
      }
      std::optional<std::string> done;
      if (f.changed) done = encode(f);
      stack.pop_back();
      if (stack.empty()) {
        result = std::move(done);
        break;
      }
      if (done) {
        Frame& parent = stack.back();
        parent.replaced[parent.next - 1] = std::move(done);
        parent.changed = true;
      }
    }
  }
  if (!result) return Scrubbed{std::string(raw), false};
  return Scrubbed{std::move(*result), true};
}

}  // namespace wyrl::secretscan
