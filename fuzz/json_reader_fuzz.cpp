// Fuzz target of the JSON reader and the UTF-8 validators. For every input
// it checks that:
// - every vector UTF-8 kernel judges the input (and a suffix of it, to move
//   the block edges) as the scalar reference does;
// - the reader accepts exactly what a small, independent recursive checker of
//   the grammar accepts (UTF-8, surrogates, number range and depth included);
// - a refusal carries a message and a place inside the input;
// - an accepted document re-serialises to text that parses back to itself,
//   every value's raw span parses alone to the same value, decoded strings are
//   valid UTF-8, and lookups find the last of repeated keys;
// - the typed-record helpers run over it without faults;
// - string literals measured without decoding agree with the same literals
//   parsed;
// - input that is valid UTF-8, parsed as known valid, gives exactly what the
//   checking parse gives;
// - the vector byte search finds what std::string_view::find finds.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "byte_search.h"
#include "json/reader.h"
#include "json/writer.h"
#include "targets.h"
#include "text.h"
#include "utf8_validate.h"

namespace {

using namespace quorl::json;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "json_reader_fuzz: %s\ninput (%zu bytes): %.*s\n", what, input.size(), int(input.size()),
               input.data());
  std::abort();
}

// The grammar, checked the plain recursive way.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  bool document() {
    space();
    if (!value(1)) return false;
    space();
    return i_ == s_.size();
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
  void space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }
  bool literal(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool value(int depth) {
    if (at_end()) return false;
    switch (peek()) {
      case '{': return container(depth, '}', true);
      case '[': return container(depth, ']', false);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool container(int depth, char close, bool object) {
    if (depth > MAX_DEPTH) return false;
    ++i_;
    space();
    if (!at_end() && peek() == static_cast<unsigned char>(close)) {
      ++i_;
      return true;
    }
    for (;;) {
      space();
      if (object) {
        if (at_end() || peek() != '"' || !string()) return false;
        space();
        if (at_end() || peek() != ':') return false;
        ++i_;
        space();
      }
      if (!value(depth + 1)) return false;
      space();
      if (at_end()) return false;
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != static_cast<unsigned char>(close)) return false;
      ++i_;
      return true;
    }
  }

  int hex4() {
    if (s_.size() - i_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    i_ += 4;
    return v;
  }

  bool string() {
    ++i_;
    size_t start = i_;
    for (;;) {
      if (at_end()) return false;
      unsigned char c = peek();
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (at_end()) return false;
      char e = s_[i_++];
      if (std::strchr("\"\\/bfnrt", e) && e != 0) continue;
      if (e != 'u') return false;
      int cp = hex4();
      if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (!literal("\\u")) return false;
        int low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) return false;
      }
    }
    std::string_view body = s_.substr(start, i_ - start);
    ++i_;
    return quorl::is_valid_utf8_with(quorl::Utf8Kernel::scalar, body);
  }

  bool number() {
    size_t start = i_;
    if (!at_end() && peek() == '-') ++i_;
    auto digits = [&] {
      size_t from = i_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
      return i_ - from;
    };
    if (at_end()) return false;
    if (peek() == '0') {
      ++i_;
    } else if (digits() == 0) {
      return false;
    }
    if (!at_end() && peek() == '.') {
      ++i_;
      if (digits() == 0) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (digits() == 0) return false;
    }
    // Too large for a double is refused; strtod says so with HUGE_VAL.
    std::string text(s_.substr(start, i_ - start));
    double d = std::strtod(text.c_str(), nullptr);
    return d != HUGE_VAL && d != -HUGE_VAL;
  }

  std::string_view s_;
  size_t i_ = 0;
};

void dump(View v, Writer& w, std::string_view input) {
  switch (v.kind()) {
    case Kind::null: w.null(); break;
    case Kind::boolean: w.boolean(*v.get_bool()); break;
    case Kind::u64: w.u64(*v.get_u64()); break;
    case Kind::i64: w.i64(*v.get_i64()); break;
    case Kind::f64: w.f64(*v.get_f64()); break;
    case Kind::string: {
      std::string_view s = *v.get_string();
      if (!quorl::is_valid_utf8(s)) fail("decoded string is not UTF-8", input);
      w.string(s);
      break;
    }
    case Kind::array: {
      w.begin_array();
      uint64_t n = 0;
      for (View e : v.elements()) dump(e, w, input), ++n;
      if (n != v.size()) fail("array size differs from its elements", input);
      w.end_array();
      break;
    }
    case Kind::object: {
      w.begin_object();
      uint64_t n = 0;
      for (Member m : v.members()) {
        w.key(m.name());
        dump(m.value, w, input);
        ++n;
        // The lookup finds this member unless a later one has the same name.
        std::optional<View> last;
        for (Member k : v.members()) {
          if (k.name() == m.name()) last = k.value;
        }
        auto found = v.find(m.name());
        if (!found || found->start_offset() != last->start_offset()) fail("lookup missed the last member", input);
      }
      if (n != v.size()) fail("object size differs from its members", input);
      w.end_object();
      break;
    }
  }
}

std::string dump(View v, std::string_view input) {
  std::string out;
  Writer w(out);
  dump(v, w, input);
  return out;
}

// Every value's raw span parses alone to the same value.
void check_spans(View v, std::string_view input) {
  Parser alone;
  auto r = alone.parse(v.raw());
  if (!r || dump(*r, input) != dump(v, input)) fail("raw span does not parse to its value", input);
  for (View e : v.elements()) check_spans(e, input);
  for (Member m : v.members()) check_spans(m.value, input);
}

void exercise_typed(View v) {
  static constexpr FieldSpec FIELDS[] = {{"a", Presence::required}, {"b", Presence::optional}, {"c", Presence::defaulted}};
  static constexpr std::string_view NAMES[] = {"x", "y"};
  for (bool deny : {false, true}) {
    RecordShape shape{"Fuzz", FIELDS, true, deny};
    auto st = read_record(v, shape, [](size_t field, View f) -> ParseStatus {
      std::optional<std::string> s;
      uint32_t u = 0;
      std::vector<int64_t> list;
      switch (field) {
        case 0: return decode(f, s);
        case 1: return decode(f, u);
        default: return decode(f, list);
      }
    });
    if (!st && st.error().message.empty()) std::abort();
  }
  auto variant = read_unit_variant(v, "Fuzz", NAMES);
  if (!variant) (void)variant.error().to_string();
  double d;
  bool b;
  std::string_view s;
  (void)decode(v, d);
  (void)decode(v, b);
  (void)decode(v, s);
  (void)v.describe();
}

void compare_utf8_kernels(std::string_view input) {
  static const bool avx2 = quorl::utf8_kernel_available(quorl::Utf8Kernel::avx2);
  if (!avx2) return;
  for (std::string_view s : {input, input.substr(input.size() % 7)}) {
    if (quorl::is_valid_utf8_with(quorl::Utf8Kernel::avx2, s) != quorl::is_valid_utf8_with(quorl::Utf8Kernel::scalar, s))
      fail("UTF-8 kernels disagree", s);
  }
}

// The needle is cut from the input itself (its first bytes, or bytes from
// its middle), so that it is found as often as not.
void compare_byte_search(std::string_view input) {
  if (input.empty()) return;
  const size_t k = 1 + static_cast<unsigned char>(input[0]) % 12;
  for (std::string_view needle : {input.substr(1, k), input.substr(input.size() / 2, k)}) {
    for (size_t from : {size_t{0}, size_t{1}, input.size() / 3}) {
      if (quorl::find_bytes(input, needle, from) != input.find(needle, from)) fail("byte search disagrees", input);
    }
  }
}

}  // namespace

// A string literal measured by `scan_string` agrees with the same literal
// parsed: accepted alike, refused with the same error, measured as the
// decoded text, and its head decoded as the text begins.
void compare_string_scan(std::string_view input, size_t offset) {
  Parser parser;
  auto parsed = parser.parse_prefix(input, offset);
  auto scanned = scan_string(input, offset);
  if (bool(parsed) != bool(scanned)) fail("string scan and parse disagree", input);
  if (!parsed) {
    if (!(parsed.error() == scanned.error())) fail("string scan fails otherwise than parse", input);
    return;
  }
  const auto size = parsed->string_size();
  const std::string_view text = *parsed->get_string();
  if (!size || size->bytes != text.size() || size->chars != quorl::char_count(text))
    fail("string measured otherwise than decoded", input);
  if (scanned->end != parsed->end_offset() || scanned->decoded_bytes != text.size() ||
      scanned->chars != quorl::char_count(text))
    fail("string scan measures otherwise", input);
  if (!scanned->unicode_escapes && parsed->raw().find("\\u") != std::string_view::npos &&
      parsed->raw().find("\\\\") == std::string_view::npos)
    fail("string scan misses a \\u escape", input);
  for (uint64_t n : {0, 1, 3, 64, 800}) {
    std::string head;
    decode_string_head(parsed->raw(), n, head);
    if (head != text.substr(0, quorl::prefix_bytes_for_chars(text, n))) fail("string head decodes otherwise", input);
  }
}

namespace {

void run(std::string_view input) {
  const size_t size = input.size();
  compare_utf8_kernels(input);
  for (size_t at = input.find('"'), n = 0; at != std::string_view::npos && n < 3; at = input.find('"', at + 1), ++n)
    compare_string_scan(input, at);
  // One parser for all inputs, as a worker reuses it line after line.
  static Parser parser;
  auto doc = parser.parse(input);
  bool valid = Checker(input).document();
  if (bool(doc) != valid) fail(doc ? "accepted invalid JSON" : "refused valid JSON", input);
  compare_byte_search(input);
  if (quorl::is_valid_utf8(input)) {
    // Both string scans: the wide one where the processor has it, and the portable one.
    for (bool wide : {true, false}) {
      quorl::json::detail::allow_wide_strings(wide);
      Parser trusting;
      auto known = trusting.parse(input, quorl::json::Input::valid_utf8);
      if (bool(known) != bool(doc)) fail("known-valid parse accepts otherwise", input);
      if (!known && !(known.error() == doc.error())) fail("known-valid parse fails otherwise", input);
      if (known && dump(*known, input) != dump(*doc, input)) fail("known-valid parse reads otherwise", input);
    }
    quorl::json::detail::allow_wide_strings(true);
  }
  if (!doc) {
    const ParseError& e = doc.error();
    if (e.message.empty() || e.line == 0 || e.column > size) fail("refusal without message or place", input);
    return;
  }
  std::string once = dump(*doc, input);
  Parser again;
  auto re = again.parse(once);
  if (!re) fail("re-serialised text does not parse", input);
  if (dump(*re, input) != once) fail("re-serialised text parses to another value", input);
  check_spans(*doc, input);
  exercise_typed(*doc);
  for (View e : doc->elements()) exercise_typed(e);
  for (Member m : doc->members()) exercise_typed(m.value);
}

}  // namespace

void quorl::fuzz::fuzz_json(std::string_view input) { run(input); }
