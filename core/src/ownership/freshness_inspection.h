#pragma once
// Whether the front end's freshness daemon, or another engine, owns a data
// directory. The daemon marks its ownership with lock files `.indexd.lock`
// (legacy) and `.indexd.v{digits}.lock` (versioned); engines put their
// derived-adoption claims (ownership/adoption_claim.h) into the same names.
//
// The inspection lists the directory, reads only the candidate names (as lock
// files: plain regular files, no link followed, at most 4096 bytes), reaps
// claims whose process died or whose pid now belongs to another process (the
// tomb protocol of the index lock), leaves out this process's own claim and
// judges what remains:
//
//   nothing                            no refusal
//   one claim file (`.indexd.lock` or  "freshness-daemon owner {name} is empty
//   `.indexd.v2.lock`) left empty, or  or cut short; remove it if no
//   with a record line cut short       freshness daemon is running"
//   two or more, or `.indexd.lock`     "legacy or ambiguous freshness-daemon
//                                      ownership is present ({names})"
//   one versioned record               its `writer` must be this build and its
//                                      `token` the owner token that the daemon
//                                      passed in QUORL_DERIVED_ADOPTION_OWNER_TOKEN
//
// A daemon record is key=value fields separated by ASCII white space, ending
// with a line feed; only `state`, `writer` and `token` are read.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ownership/index_lock.h"

namespace quorl::ownership {

inline constexpr const char* OWNER_TOKEN_ENV = "QUORL_DERIVED_ADOPTION_OWNER_TOKEN";

// Exactly 20 characters of 0-9 and a-f.
bool is_writer_build_id(std::string_view text);
// `.indexd.lock`, or `.indexd.v` + one or more ASCII digits + `.lock`.
bool is_freshness_candidate_name(std::string_view name);
// The owner fields of a well-formed derived-adoption claim line; nothing for
// any other content (which is never reaped).
std::optional<ParsedLockOwner> parse_adoption_claim_record(std::string_view bytes);

using FreshnessDaemonRecord = std::map<std::string, std::string, std::less<>>;
// The fields of a daemon record, or a message naming the file by `name`:
// "... disappeared during legacy adoption", "... is unreadable: {cause}",
// "... is malformed", "... has duplicate fields".
std::expected<FreshnessDaemonRecord, std::string> read_freshness_daemon_record(const std::filesystem::path& path,
                                                                              std::string_view name);

// No refusal, or why this process may not write the derived files of
// `data_dir`. Never fails otherwise; reaps stale claim files as it goes. A
// missing directory is no refusal.
std::optional<std::string> inspect_freshness_ownership(const std::filesystem::path& data_dir);

}  // namespace quorl::ownership
