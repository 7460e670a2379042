#include "lock_contract.h"

#include <unistd.h>

#include <cerrno>

#include "console.h"
#include "fs/data_dir.h"
#include "ownership/index_lock.h"
#include "json/writer.h"

namespace quorl::cli {

namespace {

// Every value comes from the constants the lock itself uses, so the document
// cannot drift from the protocol.
std::string lock_contract_document() {
  json::Value constants = json::Value::object();
  constants["max_pid"]["posix"] = static_cast<int64_t>(MAX_LOCK_PID);
  constants["max_pid"]["windows"] = WINDOWS_MAX_PID;
  constants["max_record_bytes"] = static_cast<uint64_t>(MAX_LOCK_RECORD_BYTES);
  constants["publication_grace_ms"] = LOCK_PUBLICATION_GRACE_MS;
  constants["retry_factor_denominator"] = LOCK_RETRY_FACTOR_DENOMINATOR;
  constants["retry_factor_numerator"] = LOCK_RETRY_FACTOR_NUMERATOR;
  constants["retry_initial_ms"] = LOCK_RETRY_INITIAL_MS;
  constants["retry_max_ms"] = LOCK_RETRY_MAX_MS;
  constants["timeout_ms"] = INDEX_LOCK_TIMEOUT_MS;
  constants["wait_notice_ms"] = LOCK_WAIT_NOTICE_MS;
  constants["wait_repeat_ms"] = LOCK_WAIT_REPEAT_MS;

  json::Value doc = json::Value::object();
  doc["canonical_fields"] = json::Value::Array{"pid", "start", "token", "label", "time"};
  doc["constants"] = std::move(constants);
  doc["platform_max_pid"] = static_cast<int64_t>(MAX_LOCK_PID);
  doc["protocol"] = LOCK_PROTOCOL;
  doc["schema"] = 1;
  std::string out = doc.dump();
  out += '\n';
  return out;
}

}  // namespace

Status describe_lock_contract() { return write_stdout(lock_contract_document()); }

Status render_lock_contract(uint32_t pid, std::string_view start, std::string_view token, std::string_view label,
                            uint64_t time_ms) {
  LockOwner owner;
  owner.pid = static_cast<int32_t>(pid);
  owner.start = std::string(start);
  owner.token = std::string(token);
  owner.label = std::string(label);
  owner.time_ms = time_ms;
  auto record = render_lock_owner(owner);
  if (!record) return fail(std::move(record.error()));
  return write_stdout(*record);
}

Status hold_lock_contract(const std::filesystem::path& path, std::string_view label, uint64_t timeout_ms) {
  // Refuse a lock path inside QUORL_DATA_READONLY before anything is created.
  if (auto ok = fs::refuse_readonly_write(path, "index-lock-contract hold"); !ok) return ok;

  auto guard = acquire_index_lock(path, label, LockTimeout::from_millis(timeout_ms));
  if (!guard) return fail(std::move(guard.error()));

  std::string ready;
  json::Writer(ready).begin_object().key("pid").i64(::getpid()).key("ready").boolean(true).end_object();
  ready += '\n';
  if (auto ok = write_stdout(ready); !ok) return ok;

  // The caller ends the hold by closing our standard input. On any failure
  // below, the guard still gives the lock back as it goes out of scope.
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) break;
  }
  return release_index_lock(*guard);
}

}  // namespace quorl::cli
