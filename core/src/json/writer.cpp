/*
 * Turns values into compact JSON text, appended to a std::string that the caller owns. Writer
 * streams tokens in call order, Value builds a tree that dump renders, and append_sorted renders a
 * View straight from the reader. Strings and numbers on all three routes go through the same
 * append functions, so a View gives the same bytes from append_sorted as from Value::from followed
 * by dump. Writer relies on its caller for a valid sequence: a key before each member value and an
 * end for each begin.
 */
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "json/reader.h"

namespace quorl::json {

namespace {

// Bytes that need an escape: controls, '"' and '\'.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any of the eight bytes of `w` needs an escape. Exact for the word as
// a whole, which is all the scan needs: a clean word is copied unexamined.
constexpr bool word_needs_escape(uint64_t w) {
  constexpr uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return ((v - ONES) & ~v & HIGH) != 0; };
  // Subtracting 0x20 sets the high bit of a smaller byte: 0x1F becomes 0xFF. The ~w mask drops
  // bytes that had the high bit from the start, such as 0xC3 in UTF-8 text. A borrow can wrongly
  // flag the next byte, but only above a byte that really matched, so the answer for the word
  // stays right.
  bool below_space = ((w - ONES * 0x20) & ~w & HIGH) != 0;
  return below_space || has_zero(w ^ (ONES * '"')) || has_zero(w ^ (ONES * '\\'));
}

// Length of the leading run of `[p, end)` that needs no escape.
size_t plain_run(const char* p, const char* end) {
  const char* q = p;
  while (end - q >= 8) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    // Leaves the word to the byte loop, which finds the exact position; that loop also handles a
    // tail shorter than eight bytes.
    if (word_needs_escape(w)) break;
    q += 8;
  }
  while (q < end && !needs_escape(static_cast<unsigned char>(*q))) ++q;
  return static_cast<size_t>(q - p);
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    size_t n = plain_run(p, end);
    out.append(p, n);
    p += n;
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        // Only controls without a short form get here, so the first two digits are 00 and 0x1f
        // ends in 1f. The array has no terminating null, hence the explicit length in append.
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
}

void append_string(std::string& out, std::string_view s) {
  // Room for the text and its quotes; escapes may still grow the buffer. Since this can move the
  // buffer, s must not view into out.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  append_escaped(out, s);
  out.push_back('"');
}

void append_i64(std::string& out, int64_t v) {
  // The longest i64, -9223372036854775808, takes 20 characters, so to_chars can't run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits and exponent from the scientific form.
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  size_t epos = text.find('e');
  std::string digits;
  digits.reserve(20);
  for (char c : text.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view etext = text.substr(epos + 1);
  // from_chars accepts a minus but not a plus, so the plus in text such as 1e+16 is stepped over
  // first.
  std::from_chars(etext.data() + (etext.front() == '+' ? 1 : 0), etext.data() + etext.size(), exp);

  if (negative) out.push_back('-');
  int n = static_cast<int>(digits.size());
  // exp is the power of ten of the first digit. 0.00001 has digits 1 and exp -5: four zeros, then
  // 1. 100 has digits 1 and exp 2: two zeros are added, then .0. 1234.5 has digits 12345 and exp
  // 3: the point falls after four digits.
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (exp + 1 >= n) {
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(exp + 1));
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    append_i64(out, exp < 0 ? -exp : exp);
  }
}

// Places the comma before the next item of the open container. key calls it too, so the comma goes
// before the name, and after_key_ then keeps the member's value from getting one. In {"a":1,"b":2}
// only the call from key("b") finds the back entry true. At the top level nothing is open and no
// comma is written.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!nonempty_.empty()) {
    if (nonempty_.back()) out_.push_back(',');
    nonempty_.back() = true;
  }
}

Writer& Writer::begin_object() {
  // Must run before the push, so that the comma and the nonempty mark go to the enclosing
  // container.
  before_value();
  out_.push_back('{');
  nonempty_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  // Needs an open container: pop_back on an empty vector is undefined.
  nonempty_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  nonempty_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  nonempty_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

Writer& Writer::i64(int64_t v) {
  before_value();
  append_i64(out_, v);
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  before_value();
  append_u64(out_, v);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

// The text goes in unparsed, so the caller must pass exactly one complete JSON value.
Writer& Writer::raw(std::string_view encoded) {
  before_value();
  out_ += encoded;
  return *this;
}

// Looking up a missing key inserts it as null, so even a read can change the object. std::get
// throws std::bad_variant_access when the value is neither null nor an object. The reference stays
// valid as other keys are added, since std::map doesn't move its nodes.
Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = Object{};
  auto& obj = std::get<Object>(v_);
  auto it = obj.find(key);
  if (it == obj.end()) it = obj.emplace(std::string(key), Value()).first;
  return it->second;
}

const std::string* Value::string_member(std::string_view key) const {
  const auto* obj = std::get_if<Object>(&v_);
  if (obj == nullptr) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : it->second.if_string();
}

void Value::push_back(Value v) {
  if (is_null()) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(v));
}

std::vector<std::string> sort_unique_by_text(std::vector<Value>& values) {
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) keyed.emplace_back(values[i].dump(), i);
  // Text order isn't numeric order: 10 comes before 9. Of equal texts the earliest stays in front
  // and is the one kept below.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Value> sorted;
  std::vector<std::string> texts;
  sorted.reserve(values.size());
  texts.reserve(values.size());
  for (auto& [text, index] : keyed) {
    // Object members are written in key order, so equal texts are equal values.
    if (!texts.empty() && texts.back() == text) continue;
    // Each index occurs once in keyed, so no value is moved from twice. Both lists grow together,
    // so on return texts[i] belongs to values[i].
    sorted.push_back(std::move(values[index]));
    texts.push_back(std::move(text));
  }
  values = std::move(sorted);
  return texts;
}

std::string Value::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

void Value::dump_to(std::string& out) const {
  struct Visit {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t v) const { append_i64(out, v); }
    void operator()(uint64_t v) const { append_u64(out, v); }
    void operator()(double v) const { append_f64(out, v); }
    void operator()(const std::string& s) const { append_string(out, s); }
    void operator()(const Array& a) const {
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        a[i].dump_to(out);
      }
      out.push_back(']');
    }
    void operator()(const Object& o) const {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : o) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
        v.dump_to(out);
      }
      out.push_back('}');
    }
  };
  std::visit(Visit{out}, v_);
}

void append_sorted(std::string& out, View v) {
  switch (v.kind()) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += *v.get_bool() ? "true" : "false"; return;
    case Kind::u64: append_u64(out, *v.get_u64()); return;
    case Kind::i64: append_i64(out, *v.get_i64()); return;
    case Kind::f64: append_f64(out, *v.get_f64()); return;
    case Kind::string: append_string(out, *v.get_string()); return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (View e : v.elements()) {
        if (!first) out.push_back(',');
        first = false;
        append_sorted(out, e);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      // Stable sort keeps repeated names in document order, so the last of
      // each run is the value a free-form object would hold.
      std::vector<Member> members(v.members().begin(), v.members().end());
      std::stable_sort(members.begin(), members.end(),
                       [](const Member& a, const Member& b) { return a.name() < b.name(); });
      out.push_back('{');
      bool first = true;
      for (size_t i = 0; i < members.size(); ++i) {
        // Names a, b, a sort to a, a, b, and the first a is skipped. Since index 0 can itself be
        // skipped, the comma depends on first and not on i.
        if (i + 1 < members.size() && members[i + 1].name() == members[i].name()) continue;
        if (!first) out.push_back(',');
        first = false;
        append_string(out, members[i].name());
        out.push_back(':');
        append_sorted(out, members[i].value);
      }
      out.push_back('}');
      return;
    }
  }
}

Value Value::from(View v) {
  switch (v.kind()) {
    case Kind::null: return Value();
    case Kind::boolean: return Value(*v.get_bool());
    case Kind::u64: return Value(*v.get_u64());
    case Kind::i64: return Value(*v.get_i64());
    case Kind::f64: return Value(*v.get_f64());
    case Kind::string: return Value(*v.get_string());
    case Kind::array: {
      Array a;
      a.reserve(v.size());
      for (View e : v.elements()) a.push_back(from(e));
      return Value(std::move(a));
    }
    case Kind::object: {
      Object o;
      // insert_or_assign overwrites an earlier value, so the last of repeated names wins as in
      // append_sorted; emplace would keep the first.
      for (Member m : v.members()) o.insert_or_assign(std::string(m.name()), from(m.value));
      return Value(std::move(o));
    }
  }
  return Value();
}

}  // namespace quorl::json
