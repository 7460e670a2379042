#pragma once
// The engine's one JSON writer. Output is compact (no white space). Strings are
// escaped the standard compact way: `"` and `\` get a backslash, U+0008/9/A/C/D
// become \b \t \n \f \r, other controls below U+0020 become \u00xx (lowercase),
// everything else (U+007F and all non-ASCII included) is written as raw bytes.
// Integers are exact over the whole i64/u64 range. Doubles print as the shortest
// text that reads back to the same value, always with a fraction or an exponent.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorl::json {

class View;

// Appends `s` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view s);
// Appends the escaped content of `s` without the quotes, for a string value
// assembled from several pieces.
void append_escaped(std::string& out, std::string_view s);
void append_i64(std::string& out, int64_t v);
void append_u64(std::string& out, uint64_t v);
// NaN and infinities are written as null. Fixed notation when the decimal
// exponent lies in [-5, 15] ("1.0", "0.00001", "100.0"), else scientific
// ("1e-7", "2.5e-6", "1e+16"). Zero is "0.0", negative zero "-0.0".
void append_f64(std::string& out, double v);

// Appends a value read by the JSON reader as compact text in the free-form
// value's form: object members in ascending byte order of their decoded
// names, a repeated name keeping its last value, strings and numbers written
// anew the writer's way.
void append_sorted(std::string& out, View v);

// Streaming writer over a caller's buffer: members come out in the order the
// caller writes them; commas are placed automatically.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // Writes a member name; the next value call writes its value.
  Writer& key(std::string_view name);

  Writer& string(std::string_view s);
  Writer& i64(int64_t v);
  Writer& u64(uint64_t v);
  Writer& f64(double v);
  Writer& boolean(bool v);
  Writer& null();
  // Already-encoded JSON text, inserted as one value.
  Writer& raw(std::string_view encoded);

  std::string& buffer() { return out_; }

 private:
  void before_value();
  std::string& out_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> nonempty_;
  bool after_key_ = false;
};

// An owned free-form JSON value, for documents whose members are written in
// ascending byte order of their names (detect, stores, health, audit, ...).
class Value {
 public:
  using Array = std::vector<Value>;
  // Keys in ascending byte order; setting a key twice keeps the last value.
  using Object = std::map<std::string, Value, std::less<>>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(int64_t v) : v_(v) {}
  Value(uint64_t v) : v_(v) {}
  Value(unsigned v) : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  // The text of a string value; null for any other value.
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  // The text of the member `key` when this is an object and that member a
  // string; null otherwise.
  const std::string* string_member(std::string_view key) const;

  // An owned copy of a value read by the JSON reader: members keyed by their
  // decoded names, a repeated name keeping its last value; integers stay
  // exact. Its `dump` is the text `append_sorted` writes.
  static Value from(View v);

  // Object member access; makes this an object when it is null.
  Value& operator[](std::string_view key);
  // Array append; makes this an array when it is null.
  void push_back(Value v);

  // Compact text with object members in key order.
  std::string dump() const;
  void dump_to(std::string& out) const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

// Orders values by their compact text (bytes, a prefix first, equal texts
// keeping their order) and drops each value whose text equals its
// predecessor's: the canonical order of issue lists. Each text is rendered
// once; gives the kept values' texts, in the new order.
std::vector<std::string> sort_unique_by_text(std::vector<Value>& values);

}  // namespace quorl::json
