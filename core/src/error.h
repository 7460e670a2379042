#pragma once
// The engine's one error type: a chain of context messages, outermost first,
// returned as a value (`Result<T>`). Each caller adds what it was doing in front
// of the cause with `context`; the entry prints the whole chain joined by ": ".
// Low-level file operations also carry an operating-system style kind and errno,
// so that callers can classify source problems without parsing texts.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorl {

// Kinds of operating-system style errors; `other` for plain messages.
enum class ErrorKind {
  other,
  not_found,
  permission_denied,
  already_exists,
  would_block,
  invalid_input,
  invalid_data,
  unexpected_eof,
  interrupted,
  is_a_directory,
  not_a_directory,
  timed_out,
  unsupported,
  out_of_memory,
  // Stored data is not in the shape its reader requires: a damaged or foreign
  // database file, a schema the engine did not create, a column value of the
  // wrong type or range. Callers rebuild what they own instead of retrying.
  corrupt,
};

class Error {
 public:
  // A plain message (kind `other`, no errno).
  explicit Error(std::string message);
  // A plain message with a kind, as a custom operating-system style error
  // ("source changed while reading" with `invalid_data`, say).
  Error(ErrorKind kind, std::string message);

  // The error of a failed system call: "{strerror} (os error {errnum})",
  // its kind derived from the number.
  static Error os(int errnum);
  // Same, from the current errno.
  static Error last_os();

  // Returns this error with `message` in front of the chain.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  // Outermost message only.
  const std::string& message() const { return chain_.front(); }
  // All messages, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined by ": ".
  std::string to_string() const;

  ErrorKind kind() const { return kind_; }
  // The root cause's errno, 0 when it is not a system error.
  int os_errno() const { return errno_; }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::other;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Text of an operating-system error as shown to users: "{strerror} (os error {n})".
std::string os_error_text(int errnum);
ErrorKind kind_from_errno(int errnum);

}  // namespace quorl
