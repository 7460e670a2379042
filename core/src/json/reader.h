#pragma once
// The engine's one JSON reader: strict RFC 8259 over a byte buffer.
//
// `Parser::parse` validates a whole document in one pass (white space around
// it allowed, nothing else) and builds a compact tape of its values; `View` is
// a cheap handle into that tape. Strings must be valid UTF-8 and escapes must
// name scalar values (lone surrogates are refused). A string without escapes
// is a view into the input; one with escapes is decoded on first access into
// storage owned by the parser. Every value keeps its exact source text
// (`raw`). Containers may nest 127 deep; the 128th level fails with
// "recursion limit exceeded". The parser never recurses.
//
// Numbers: an integer literal (no fraction, no exponent) is kept exactly as
// `u64` when non-negative and as `i64` when negative (`-0` is the i64 0); one
// beyond those ranges, and every literal with a fraction or an exponent, is an
// `f64`, correctly rounded. A magnitude too large for a double fails with
// "number out of range"; one too small becomes zero.
//
// Objects keep every member, repeated ones included: `View::find` returns
// the last one, while `read_record` refuses a repeated field.
//
// Errors carry the message and the place where the reader stopped: line and
// column of the last byte it examined (both from 1; column 0 when that byte is
// a line feed or nothing was examined yet). Errors about a value found in the
// tape are placed on its last byte for scalars and on its opening bracket for
// containers; a missing field or a short array on the closing bracket. As the
// whole document is parsed first, a syntax error anywhere in it is reported
// before any error about a record's fields.
//
// A parser and the values it returned belong to one thread at a time; values
// stay valid until the next `parse` on the same parser, and the input must
// outlive them.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quorl::json {

struct ParseError {
  std::string message;
  // 0 when the error has no place.
  uint64_t line = 0;
  uint64_t column = 0;

  // "{message} at line {line} column {column}", or the message alone when
  // line is 0.
  std::string to_string() const;
  // The same text as an engine error (kind `invalid_data`).
  Error to_error() const;

  bool operator==(const ParseError&) const = default;
};

template <class T>
using ParseResult = std::expected<T, ParseError>;
using ParseStatus = std::expected<void, ParseError>;

// Containers may nest this deep, the document itself counting as level 1.
inline constexpr int MAX_DEPTH = 127;

enum class Kind : uint8_t { null, boolean, u64, i64, f64, string, array, object };

class Parser;
class View;
struct Member;

namespace detail {
struct TapeEntry {
  uint64_t start;    // offset of the value's first byte
  uint64_t end;      // offset one past its last byte
  uint64_t payload;  // bool, number bits, element/member count, or 1 + decoded slot
  uint32_t next;     // index of the node after this value and its descendants
  Kind kind;
  uint8_t flags;
};
inline constexpr uint8_t ESCAPED = 1;  // string whose text holds escapes

// Whether long strings are scanned and measured with AVX-512 where the
// processor has it (the default); tests turn it off to cover the other path.
void allow_wide_strings(bool allow);
}  // namespace detail

class ArrayRange;
class ObjectRange;

class View {
 public:
  Kind kind() const { return node().kind; }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }
  // An integer literal within the u64 or i64 range.
  bool is_integer() const { return kind() == Kind::u64 || kind() == Kind::i64; }
  bool is_number() const { return is_integer() || kind() == Kind::f64; }

  // The exact source text, without the white space around it (a string keeps
  // its quotes and escapes).
  std::string_view raw() const;
  // Offsets of `raw` in the input.
  uint64_t start_offset() const { return node().start; }
  uint64_t end_offset() const { return node().end; }

  // Checked accessors: nothing when the value is of another kind (or, for the
  // integers, out of the type's range).
  std::optional<bool> get_bool() const;
  std::optional<uint64_t> get_u64() const;
  std::optional<int64_t> get_i64() const;
  // Any number, integers converted.
  std::optional<double> get_f64() const;
  // The decoded text.
  std::optional<std::string_view> get_string() const;
  // The size of the decoded text, measured without decoding it: for a long
  // text of which a reader keeps only the head.
  struct StringSize {
    uint64_t bytes = 0;
    uint64_t chars = 0;  // Unicode scalar values
  };
  std::optional<StringSize> string_size() const;

  // Elements of an array or members of an object (repeated ones counted);
  // 0 for any other value.
  uint64_t size() const;
  // Elements in order; empty for a value that is not an array.
  ArrayRange elements() const;
  // Members in document order, repeated ones included; empty for a value that
  // is not an object.
  ObjectRange members() const;
  // The value of the last member named `key` (compared after decoding);
  // nothing when there is none or this is not an object. Skips over other
  // members' values without decoding them.
  std::optional<View> find(std::string_view key) const;

  // What the value is, as errors name it: `string "abc"`, `integer `5``,
  // `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
  std::string describe() const;
  // An error placed at this value: on its last byte for a scalar, on its
  // opening bracket for a container.
  ParseError error(std::string message) const;
  // An error placed on the value's last byte (a container's closing bracket).
  ParseError error_at_end(std::string message) const;
  // "invalid type: {describe()}, expected {expected}", placed at the value.
  ParseError invalid_type(std::string_view expected) const;
  // "invalid value: {describe()}, expected {expected}", placed at the value.
  ParseError invalid_value(std::string_view expected) const;

 private:
  friend class Parser;
  friend class ArrayRange;
  friend class ObjectRange;
  View(const Parser* doc, uint32_t index) : doc_(doc), index_(index) {}
  const detail::TapeEntry& node() const;

  const Parser* doc_;
  uint32_t index_;
};

struct Member {
  View key;  // always a string
  View value;
  // The decoded member name.
  std::string_view name() const { return *key.get_string(); }
};

class ArrayRange {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = View;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = View;

    View operator*() const { return View(doc_, index_); }
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return index_ == o.index_; }

   private:
    friend class ArrayRange;
    iterator(const Parser* doc, uint32_t index) : doc_(doc), index_(index) {}
    const Parser* doc_;
    uint32_t index_;
  };
  iterator begin() const { return iterator(doc_, first_); }
  iterator end() const { return iterator(doc_, last_); }

 private:
  friend class View;
  ArrayRange(const Parser* doc, uint32_t first, uint32_t last) : doc_(doc), first_(first), last_(last) {}
  const Parser* doc_;
  uint32_t first_;
  uint32_t last_;
};

class ObjectRange {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Member;

    Member operator*() const { return Member{View(doc_, index_), View(doc_, index_ + 1)}; }
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return index_ == o.index_; }

   private:
    friend class ObjectRange;
    iterator(const Parser* doc, uint32_t index) : doc_(doc), index_(index) {}
    const Parser* doc_;
    uint32_t index_;
  };
  iterator begin() const { return iterator(doc_, first_); }
  iterator end() const { return iterator(doc_, last_); }

 private:
  friend class View;
  ObjectRange(const Parser* doc, uint32_t first, uint32_t last) : doc_(doc), first_(first), last_(last) {}
  const Parser* doc_;
  uint32_t first_;
  uint32_t last_;
};

// What a caller knows of the input. A parse of `valid_utf8` input skips the
// UTF-8 checks in strings and otherwise gives exactly what an `unchecked` parse
// of the same bytes gives. Only for input that is valid UTF-8 as a whole (the
// text of a SourceText, or a whole line of it): a cut through a character is
// not.
enum class Input : uint8_t { unchecked, valid_utf8 };

// A reusable parser: one per thread, reused for every line of a file, keeps
// its tape and string storage across documents so that steady-state parsing
// allocates nothing.
class Parser {
 public:
  Parser();
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Parses `input` as one JSON document. The result refers into `input`.
  // Inputs of 4 GiB or more fail with "document too large" (no place).
  ParseResult<View> parse(std::string_view input, Input known = Input::unchecked);

  // Parses the one value that begins at `offset` of `input` (after white
  // space) and stops right after it, without looking at what follows; its
  // `end_offset` says where it ended. Containers may nest `max_depth` deep
  // (at most MAX_DEPTH): a value that sits inside a document at depth d has a
  // budget of MAX_DEPTH - d, so that it is refused exactly when the whole
  // document would be. Offsets and error places are those of `input`.
  ParseResult<View> parse_prefix(std::string_view input, size_t offset, int max_depth = MAX_DEPTH,
                                 Input known = Input::unchecked);

  // Line and column of the byte just before `offset` in the last input, the
  // place an error at `offset` reports.
  std::pair<uint64_t, uint64_t> position(uint64_t offset) const;

 private:
  friend class View;
  friend class ArrayRange;
  friend class ObjectRange;
  struct Arena;

  std::string_view decoded(uint32_t index) const;
  ParseResult<View> parse_at(std::string_view input, size_t offset, int max_depth, bool whole, Input known);

  std::string_view input_;
  mutable std::vector<detail::TapeEntry> nodes_;
  std::vector<uint32_t> stack_;
  mutable std::vector<std::string_view> decoded_;
  std::unique_ptr<Arena> arena_;
};

inline const detail::TapeEntry& View::node() const { return doc_->nodes_[index_]; }

inline ArrayRange::iterator& ArrayRange::iterator::operator++() {
  index_ = doc_->nodes_[index_].next;
  return *this;
}

inline ObjectRange::iterator& ObjectRange::iterator::operator++() {
  index_ = doc_->nodes_[index_ + 1].next;
  return *this;
}

// ---------------------------------------------------------------------------
// String literals measured without being decoded: for texts of which a reader
// keeps only a short head but must know the whole size.

struct StringScan {
  uint64_t end = 0;             // offset just past the closing quote
  uint64_t decoded_bytes = 0;   // UTF-8 length of the decoded text
  uint64_t chars = 0;           // its Unicode scalar values
  bool unicode_escapes = false;  // it holds a \u escape
};

// Scans the string literal whose opening quote is at `offset` of `input` by
// the rules `Parser::parse` applies to strings, and measures its decoded
// text. Fails with the error, and at the place, a parse of the same bytes
// would report.
ParseResult<StringScan> scan_string(std::string_view input, size_t offset);

// Appends to `out` the first `max_chars` characters of the decoded text of a
// string literal that `scan_string` accepted (`literal` runs from its opening
// to its closing quote).
void decode_string_head(std::string_view literal, uint64_t max_chars, std::string& out);

// ---------------------------------------------------------------------------
// Typed records.
//
// A record is read from an object keyed by field name or, where allowed, from
// an array holding its fields by position in declaration order. The texts
// follow one scheme: "missing field `x`", "duplicate field `x`", "unknown
// field `x`, expected one of `a`, `b`", "invalid length N, expected struct
// Name with K elements", "invalid type: {found}, expected struct Name".

enum class Presence : uint8_t {
  // Must be there in both forms ("missing field", "invalid length").
  required,
  // May be left out of the object form; the array form must still hold it
  // (null, where the field accepts null, says absent).
  optional,
  // May be left out of both forms (only at the end of the array form).
  defaulted,
};

struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::optional;
};

struct RecordShape {
  std::string_view name;  // errors say "struct {name}"
  std::span<const FieldSpec> fields;  // declaration order; at most 64
  bool array_form = true;
  // A member that names no field is an error ("unknown field") instead of
  // being skipped with its value.
  bool deny_unknown = false;

  // Index of the field called `name`, or -1.
  int field_index(std::string_view name) const;
};

namespace detail {
ParseError unknown_field(const Member& m, const RecordShape& shape);
ParseError duplicate_field(const Member& m);
ParseError missing_field(View record, std::string_view field);
std::string invalid_length(uint64_t length, const RecordShape& shape);
}  // namespace detail

// Reads a record: `on_field(index, value)` (returning ParseStatus) is called
// for every field present, in document order for the object form (members
// that name no field skipped) and in position order for the array form.
// After the fields it checks, in declaration order, that nothing required is
// missing.
template <class F>
ParseStatus read_record(View v, const RecordShape& shape, F&& on_field) {
  const size_t n = shape.fields.size();
  assert(n <= 64);
  if (v.is_object()) {
    uint64_t seen = 0;
    for (Member m : v.members()) {
      int i = shape.field_index(m.name());
      if (i < 0) {
        if (shape.deny_unknown) return std::unexpected(detail::unknown_field(m, shape));
        continue;
      }
      if (seen >> i & 1) return std::unexpected(detail::duplicate_field(m));
      seen |= uint64_t{1} << i;
      if (auto st = on_field(size_t(i), m.value); !st) return st;
    }
    for (size_t i = 0; i < n; ++i) {
      if (shape.fields[i].presence == Presence::required && !(seen >> i & 1)) {
        return std::unexpected(detail::missing_field(v, shape.fields[i].name));
      }
    }
    return {};
  }
  if (v.is_array() && shape.array_form) {
    size_t i = 0;
    for (View e : v.elements()) {
      if (i == n) return std::unexpected(e.error(detail::invalid_length(v.size(), shape)));
      if (auto st = on_field(i, e); !st) return st;
      ++i;
    }
    for (; i < n; ++i) {
      if (shape.fields[i].presence != Presence::defaulted) {
        return std::unexpected(v.error_at_end(detail::invalid_length(i, shape)));
      }
    }
    return {};
  }
  return std::unexpected(v.invalid_type("struct " + std::string(shape.name)));
}

// Field decoders with the usual texts ("invalid type: null, expected a
// string", "invalid value: integer `-1`, expected u32"). Integers accept only
// integer literals within the type's range; a double accepts any number.
ParseStatus decode(View v, bool& out);
ParseStatus decode(View v, uint8_t& out);
ParseStatus decode(View v, uint16_t& out);
ParseStatus decode(View v, uint32_t& out);
ParseStatus decode(View v, uint64_t& out);
ParseStatus decode(View v, int32_t& out);
ParseStatus decode(View v, int64_t& out);
ParseStatus decode(View v, double& out);
ParseStatus decode(View v, std::string& out);
// Borrowed text, valid as long as the value.
ParseStatus decode(View v, std::string_view& out);

// null gives nothing; anything else is decoded as T.
template <class T>
ParseStatus decode(View v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T t{};
  if (auto st = decode(v, t); !st) return st;
  out = std::move(t);
  return {};
}

// An array whose elements are decoded as T.
template <class T>
ParseStatus decode(View v, std::vector<T>& out) {
  if (!v.is_array()) return std::unexpected(v.invalid_type("a sequence"));
  out.clear();
  out.reserve(v.size());
  for (View e : v.elements()) {
    if (auto st = decode(e, out.emplace_back()); !st) return st;
  }
  return {};
}

// An enumeration value: one of its texts as a string, or an object with
// exactly one member named by a text. `content` is that member's value.
struct Variant {
  size_t index;
  std::optional<View> content;
};
ParseResult<Variant> read_variant(View v, std::string_view enum_name, std::span<const std::string_view> names);
// The same, for variants without content: the object form's value must be null.
ParseResult<size_t> read_unit_variant(View v, std::string_view enum_name, std::span<const std::string_view> names);

}  // namespace quorl::json
