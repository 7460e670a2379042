/*
 * Announces this process as the adopter of a derived store, using one record line in two lock
 * files and a token in the environment. Publishing inspects the directory, creates the files, sets
 * the variable and inspects again. The guard made before the first file collects each file
 * created, so a refusal on the way withdraws what was done so far. The variable and the remembered
 * token are process-wide state under one mutex, and a value counts as this process's own only when
 * the two agree.
 */
#include "ownership/adoption_claim.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "fs/state_files.h"
#include "ingest_cache/writer_identity.h"
#include "ownership/freshness_inspection.h"
#include "ownership/index_lock.h"
#include "printable.h"

namespace quorl::ownership {

namespace {

// Guards every set, removal and read of the claim variable, and the token
// this process last put there.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
std::string& token_set_here() {
  static std::string token;
  return token;
}

// Writes exactly `digits` digits, highest first, and drops bits above them. For 0x1a2b and 8
// digits the shift runs from 28 down to 0 and yields 00001a2b.
void append_hex(std::string& out, unsigned __int128 value, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(HEX[static_cast<unsigned>(value >> (4 * i)) & 15]);
}

bool is_lower_hex_token(std::string_view s) { return static_cast<bool>(check_lock_token(s)); }

// Removes the variable while it still holds `token`; a value someone else put
// there since is left alone.
void remove_claim_token_env(std::string_view token) {
  // One lock spans the comparison and the removal; otherwise a token set by another thread in
  // between could be unset.
  std::lock_guard lock(env_mutex());
  const char* value = std::getenv(CLAIM_TOKEN_ENV);
  if (value && std::string_view(value) == token) ::unsetenv(CLAIM_TOKEN_ENV);
}

// Creates one claim file whole; false when the name is taken (the daemon's or
// someone else's file, left alone).
std::expected<bool, std::string> create_claim_file(const std::filesystem::path& path, std::string_view record) {
  auto created = create_file_whole(path, record);
  if (!created)
    return std::unexpected("cannot publish derived-adoption claim " + display_path(path) + ": " +
                           created.error().to_string());
  return *created;
}

}  // namespace

std::string adoption_claim_token(uint32_t pid, unsigned __int128 epoch_nanos) {
  std::string out;
  out.reserve(32);
  append_hex(out, pid, 8);
  append_hex(out, epoch_nanos, 24);
  return out;
}

std::string render_adoption_claim_record(int64_t pid, std::string_view start, std::string_view writer,
                                         std::string_view token) {
  std::string line = "state=derived-adoption pid=";
  line += std::to_string(pid);
  line += " start=";
  line += start;
  line += " writer=";
  line += writer;
  line += " token=";
  line += token;
  line += '\n';
  return line;
}

void set_claim_token_env(std::string_view token) {
  std::lock_guard lock(env_mutex());
  token_set_here() = std::string(token);
  ::setenv(CLAIM_TOKEN_ENV, token_set_here().c_str(), 1);
}

std::optional<std::string> own_claim_token() {
  std::lock_guard lock(env_mutex());
  const char* value = std::getenv(CLAIM_TOKEN_ENV);
  // The null test has to come first, since building a string view from a null pointer is
  // undefined.
  if (!value || token_set_here().empty() || value != token_set_here() || !is_lower_hex_token(value))
    return std::nullopt;
  return std::string(value);
}

AdoptionClaimGuard::AdoptionClaimGuard(AdoptionClaimGuard&& other) noexcept
    : token_(std::move(other.token_)), created_(std::move(other.created_)), active_(other.active_) {
  // A guard left active after the move would withdraw, in its destructor, the claim that the new
  // guard now holds.
  other.active_ = false;
}

AdoptionClaimGuard& AdoptionClaimGuard::operator=(AdoptionClaimGuard&& other) noexcept {
  if (this != &other) {
    // The claim held so far goes first, because its token and file list are overwritten next and
    // nothing else records what to remove.
    release();
    token_ = std::move(other.token_);
    created_ = std::move(other.created_);
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

AdoptionClaimGuard::~AdoptionClaimGuard() { release(); }

void AdoptionClaimGuard::add_created(std::filesystem::path path, std::string bytes) {
  created_.push_back({std::move(path), std::move(bytes)});
}

void AdoptionClaimGuard::release() {
  if (!active_) return;
  active_ = false;
  remove_claim_token_env(token_);
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    // The same removal as a stale lock: moved to a tomb, compared there, and
    // put back if it is no longer this claim, so a daemon file created in
    // between survives.
    auto snap = read_lock_file(it->path);
    // A path that yields no snapshot, or whose bytes differ from the record, is skipped.
    if (snap && snap->bytes == it->bytes) reap_lock_file(it->path, *snap);
  }
  created_.clear();
}

std::expected<AdoptionClaimGuard, std::string> publish_adoption_claim(const std::filesystem::path& data_dir) {
  if (auto refusal = inspect_freshness_ownership(data_dir)) return std::unexpected(std::move(*refusal));

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec)
    return std::unexpected("cannot create derived-store directory " + display_path(data_dir) + ": " +
                           os_error_text(ec.value()));

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The unsigned cast below would turn a negative second count into a huge number.
  if (now.tv_sec < 0)
    return std::unexpected("cannot create derived-adoption claim: clock reads " + std::to_string(-now.tv_sec) +
                           "s before the Unix epoch");
  // 1700000000 s and 5 ns become 1700000000000000005.
  const auto nanos = static_cast<unsigned __int128>(now.tv_sec) * 1'000'000'000u + static_cast<unsigned>(now.tv_nsec);
  const pid_t pid = ::getpid();
  std::string token = adoption_claim_token(static_cast<uint32_t>(pid), nanos);
  std::string start = process_start_identity(pid).value_or("unknown");
  std::string record = render_adoption_claim_record(pid, start, ingest_cache::current_cache_writer_build_id(), token);

  AdoptionClaimGuard guard(token);
  for (std::string_view name : {LEGACY_CLAIM_FILE, V2_CLAIM_FILE}) {
    std::filesystem::path path = data_dir / name;
    auto created = create_claim_file(path, record);
    if (!created) return std::unexpected(std::move(created).error());  // the guard removes earlier files
    // When the name was already taken the file is not recorded, so release never touches it, and
    // the loop goes on to the other name.
    if (*created) guard.add_created(std::move(path), record);
  }
  set_claim_token_env(token);
  // The variable is set by now, so own_claim_token already returns this token during the second
  // inspection. A refusal destroys the guard, which takes back the variable and the files.
  if (auto refusal = inspect_freshness_ownership(data_dir)) return std::unexpected(std::move(*refusal));
  return guard;
}

}  // namespace quorl::ownership
