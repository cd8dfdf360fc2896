// Fuzzes the json package. Beyond "no crash, no leak, no undefined
// behaviour", every input checks that the entry points agree:
// - Validate, Parse and ParseRawTop accept the same documents and fail with
//   the same message;
// - whatever Parse accepts encodes, and the encoding parses back and
//   re-encodes to identical bytes (compact, indented, raw-top, CompactRaw
//   and float64 forms);
// - ScanObject / ScanArray / DecodeString / TypeOf agree with the DOM;
// - quoting any byte string gives a JSON string that decodes back (after
//   Go's U+FFFD replacement) to text that round-trips exactly;
// - typed decoding never fails in unexpected ways.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/decode.hpp"
#include "internal/json/json.hpp"

#define WYRL_FUZZ_TARGET "json_fuzz"
#include "check.hpp"

namespace {

using namespace wyrl::json;

std::string encodeReparsed(std::string_view text) {
  auto v = Parse(text);
  CHECK(v.has_value());
  return Encode(*v);
}

void checkQuoting(std::string_view bytes) {
  const std::string quoted = Quote(bytes);
  CHECK(Validate(quoted).has_value());
  auto decoded = DecodeString(quoted);
  CHECK(decoded.has_value());
  // The decoded text is valid UTF-8, so it survives a second round exactly.
  auto again = DecodeString(Quote(*decoded));
  CHECK(again.has_value());
  CHECK(*again == *decoded);
  // Bytes that were valid UTF-8 and held no U+FFFD come back unchanged.
  if (bytes.find("\xef\xbf\xbd") == std::string_view::npos &&
      decoded->find("\xef\xbf\xbd") == std::string::npos) {
    CHECK(*decoded == bytes);
  }
}

void checkTypedDecoding(const Value& v) {
  std::string s;
  std::int64_t i = 0;
  std::uint32_t u = 0;
  double f = 0;
  bool b = false;
  std::vector<std::string> list;
  std::map<std::string, double> numbers;
  std::optional<std::vector<std::int64_t>> ints;
  Value any;
  RecordDecoder d(v, "Fuzz");
  d.field("s", s)
      .field("i", i)
      .field("u", u)
      .field("f", f)
      .field("b", b)
      .field("list", list)
      .field("numbers", numbers)
      .field("ints", ints)
      .field("any", any)
      .nested("inner", "Inner", [&](RecordDecoder& in) { in.field("s", s).field("i", i); });
  auto st = d.status();
  if (!st) CHECK(st.error().message().rfind("json: cannot unmarshal ", 0) == 0);
  (void)v.asString();
  (void)v.asInt64();
  (void)v.asFloat64();
  (void)v.asBool();
}

void checkDocument(std::string_view doc) {
  auto valid = Validate(doc);
  auto parsed = Parse(doc);
  auto rawTop = ParseRawTop(doc);
  CHECK(valid.has_value() == parsed.has_value());
  CHECK(valid.has_value() == rawTop.has_value());
  if (!valid) {
    CHECK(parsed.error().message() == valid.error().message());
    CHECK(rawTop.error().message() == valid.error().message());
    CHECK(!CompactRaw(doc).has_value());
    return;
  }
  const Value& v = *parsed;
  CHECK(TypeOf(doc) == v.type());

  // Compact encoding is a fixed point after one round.
  const std::string encoded = Encode(v);
  CHECK(encodeReparsed(encoded) == encoded);
  // So are the other routes to the same document.
  auto compact = CompactRaw(doc);
  CHECK(compact.has_value());
  CHECK(encodeReparsed(*compact) == encoded);
  CHECK(encodeReparsed(Encode(*rawTop)) == encoded);
  const Value copy = v;
  CHECK(Encode(copy) == encoded);
  if (doc.size() <= 1024) {  // indented size grows with depth squared
    EncodeOptions pretty;
    pretty.indent = "  ";
    CHECK(encodeReparsed(Encode(v, pretty)) == encoded);
  }

  // Go's `any`: numbers become float64 or the document is refused.
  ParseOptions generic;
  generic.float64Numbers = true;
  auto asAny = Parse(doc, generic);
  if (asAny) {
    const std::string f64 = Encode(*asAny);
    EncodeOptions f64Options;
    f64Options.float64Numbers = true;
    CHECK(Encode(v, f64Options) == f64);
    auto back = Parse(f64, generic);
    CHECK(back.has_value());
    CHECK(Encode(*back) == f64);
  } else {
    CHECK(asAny.error().message().rfind("json: cannot unmarshal number ", 0) == 0);
  }

  // Raw scanning agrees with the DOM.
  auto members = ScanObject(doc);
  auto items = ScanArray(doc);
  CHECK(members.has_value() == (v.isObject() || v.isNull()));
  CHECK(items.has_value() == (v.isArray() || v.isNull()));
  if (v.isObject()) {
    CHECK(members->size() == v.entries().size());
    for (std::size_t k = 0; k < members->size(); ++k) {
      const Member& m = (*members)[k];
      const Value::Entry& e = v.entries()[k];
      CHECK(m.key == e.key);
      CHECK(TypeOf(m.raw) == e.value.type());
      CHECK(encodeReparsed(m.raw) == Encode(e.value));
      CHECK(FindMember(*members, m.key) == &m);
    }
  }
  if (v.isArray()) {
    CHECK(items->size() == v.items().size());
    for (std::size_t k = 0; k < items->size(); ++k) {
      CHECK(encodeReparsed((*items)[k]) == Encode(v.items()[k]));
    }
  }
  auto str = DecodeString(doc);
  CHECK(str.has_value() == v.isString());
  if (str) CHECK(*str == v.str());

  checkTypedDecoding(v);
  checkTypedDecoding(*rawTop);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkDocument(input);
  checkQuoting(input);
  return 0;
}
