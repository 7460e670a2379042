/*
 * Builds error values whose chain of messages grows at the front as callers add context, and turns
 * errno numbers into a kind and a text. Adding context leaves the kind and errno of the cause as
 * they were.
 */
#include "error.h"

#include <cerrno>
#include <cstring>

namespace quorl {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(ErrorKind kind, std::string message) : kind_(kind) {
  chain_.push_back(std::move(message));
}

Error Error::os(int errnum) {
  Error e(kind_from_errno(errnum), os_error_text(errnum));
  e.errno_ = errnum;
  return e;
}

// Must run before any other call that could overwrite errno.
Error Error::last_os() { return os(errno); }

Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

// Works on a copy, so the error it is called on keeps its shorter chain.
Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

std::string Error::to_string() const {
  std::string out;
  // The chain "open a", "denied" gives "open a: denied".
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

// Numbers without a case give other; invalid_data, unexpected_eof and corrupt come from no number.
ErrorKind kind_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT: return ErrorKind::not_found;
    case EACCES:
    case EPERM: return ErrorKind::permission_denied;
    case EEXIST: return ErrorKind::already_exists;
    case EAGAIN: return ErrorKind::would_block;
    case EINVAL: return ErrorKind::invalid_input;
    case EINTR: return ErrorKind::interrupted;
    case EISDIR: return ErrorKind::is_a_directory;
    case ENOTDIR: return ErrorKind::not_a_directory;
    case ETIMEDOUT: return ErrorKind::timed_out;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::unsupported;
    case ENOMEM: return ErrorKind::out_of_memory;
    default: return ErrorKind::other;
  }
}

}  // namespace quorl
