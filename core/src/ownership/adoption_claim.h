#pragma once
// The derived-adoption claim: before an `index` command may write the derived
// files, the engine announces itself in the front end's freshness-daemon lock
// files `.indexd.lock` and `.indexd.v2.lock` (only where they do not exist yet,
// never writing into an existing one) and keeps the claim token in its own
// environment under QUORL_DERIVED_ADOPTION_CLAIM_TOKEN. A claim file holds one
// line:
//
//   state=derived-adoption pid={pid} start={start} writer={writer} token={token}\n
//
// pid      the claiming process, decimal
// start    its start identity as the index lock records it, or "unknown"
// writer   this build's writer identity, 20 lowercase hex digits
// token    the pid as 8 hex digits, then the wall clock of publication in
//          nanoseconds since the epoch as 24 hex digits (lowercase, zero-padded)
//
// Publication is bracketed by the freshness-daemon inspection: once before
// anything is written, once after, so that two engines claiming at the same
// moment both see each other and both withdraw. Claim files are created new,
// never over an existing name or through a link, mode 0600, flushed, and whole
// (written under a private name first and then linked into place): a claim
// file left empty or cut short names no process, so no inspection could ever
// reap it. They are removed only the way lock files are, through a tomb and a
// comparison, so a daemon's file that replaced a claim is never deleted.
// Tokens are never printed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::ownership {

inline constexpr const char* CLAIM_TOKEN_ENV = "QUORL_DERIVED_ADOPTION_CLAIM_TOKEN";
inline constexpr std::string_view LEGACY_CLAIM_FILE = ".indexd.lock";
inline constexpr std::string_view V2_CLAIM_FILE = ".indexd.v2.lock";

// The token for a pid and a publication time; always 32 lowercase hex digits.
std::string adoption_claim_token(uint32_t pid, unsigned __int128 epoch_nanos);
std::string render_adoption_claim_record(int64_t pid, std::string_view start, std::string_view writer,
                                         std::string_view token);

// Sets QUORL_DERIVED_ADOPTION_CLAIM_TOKEN under the process-wide environment
// lock. Only call while the worker pool is idle: adapters read the
// environment before the pool starts, and nothing reads it while it changes.
void set_claim_token_env(std::string_view token);
// This process's claim token: the variable's value while it is the token this
// process last set there and 32 lowercase hex digits. A value inherited from
// the parent (or put there by anyone else) is not this process's claim and
// counts as absent, so it cannot hide a live foreign claim.
std::optional<std::string> own_claim_token();

// A held claim. Destroying it withdraws exactly what this process published:
// the variable while it still holds this token, and each created claim file
// (newest first) while it still holds this process's record.
class AdoptionClaimGuard {
 public:
  struct Created {
    std::filesystem::path path;
    std::string bytes;
  };

  explicit AdoptionClaimGuard(std::string token) : token_(std::move(token)) {}
  AdoptionClaimGuard(AdoptionClaimGuard&& other) noexcept;
  AdoptionClaimGuard& operator=(AdoptionClaimGuard&& other) noexcept;
  AdoptionClaimGuard(const AdoptionClaimGuard&) = delete;
  AdoptionClaimGuard& operator=(const AdoptionClaimGuard&) = delete;
  ~AdoptionClaimGuard();

  const std::string& token() const { return token_; }
  // The claim files this process created, in creation order.
  const std::vector<Created>& created() const { return created_; }
  void add_created(std::filesystem::path path, std::string bytes);
  // Withdraws now; later calls and the destructor do nothing.
  void release();

 private:
  std::string token_;
  std::vector<Created> created_;
  bool active_ = true;
};

// Publishes the claim for `data_dir` (created with its parents if missing).
// A refusal is a plain text without the read-only suffix: the inspection's
// text, "cannot create derived-store directory {dir}: {error}", "cannot create
// derived-adoption claim: {clock error}" or "cannot publish derived-adoption
// claim {path}: {error}". After a refusal nothing of this publication remains.
std::expected<AdoptionClaimGuard, std::string> publish_adoption_claim(const std::filesystem::path& data_dir);

}  // namespace quorl::ownership
