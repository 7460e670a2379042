#pragma once
// The engine's memory of sources it failed to read, and the checks that decide
// whether an index run may publish what it read.
//
// `.source-health.json` in the data directory lists the issues that made
// recent index runs incomplete; an agent's issues stay until a clean run for
// that agent (or for "all") clears them. `.source_absence_pending` carries the
// names of the agents whose stores a complete preflight found cleanly absent
// to the next run, so that a store counts as gone only when two runs agree.
// `validate_sources` compares the sources as the preflight saw them with the
// sources as they are just before publication.
//
// Everything here runs on the command's thread under the index lock; files
// are read with `read_file_guarded` and replaced with `write_file_atomically`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "ingest/adapter.h"
#include "ingest/source_snapshot.h"
#include "json/writer.h"

namespace quorl {

inline constexpr std::string_view SOURCE_HEALTH_FILE = ".source-health.json";
inline constexpr std::string_view SOURCE_ABSENCE_MARKER_FILE = ".source_absence_pending";

// The record is never written larger than its reader accepts.
inline constexpr uint64_t SOURCE_HEALTH_LIMIT = 1'048'576;
inline constexpr uint64_t SOURCE_ABSENCE_MARKER_LIMIT = 65'536;
inline constexpr std::string_view SOURCE_ABSENCE_MARKER_HEADER = "quorl-source-absence-v1\n";

// Issue codes of this module: a whole adapter whose read was incomplete, and
// the stand-in for issues left out of a record that would have grown too big.
inline constexpr std::string_view INGEST_INCOMPLETE_KIND = "ingest-incomplete";
inline constexpr std::string_view ISSUES_OMITTED_KIND = "issues-omitted";

// An issue as the record and the `stores` documents write it: an object of
// the four text members agent, kind, path and reason.
json::Value source_issue_json(std::string_view agent, std::string_view kind, std::string_view path,
                              std::string_view reason);
json::Value source_issue_json(const SourceIssue& issue);

// Writes `{"code":"source-unreadable","issues":[...]}` (compact, no final line
// feed) to `.source-health.json` in `data_dir`. The issues are sorted by their
// compact JSON text (members in byte order of their names) and freed of
// duplicates. When they would make the record larger than
// SOURCE_HEALTH_LIMIT, the first ones that fit are kept together with one
// issue of kind "issues-omitted" that says how many were left out; its agent
// is that of every omitted issue when they share one, else "all".
Status write_source_health(const std::filesystem::path& data_dir, std::vector<json::Value> issues);

// The issues of `.source-health.json` in file order; none when it is absent.
// Errors: the guarded read's, unchanged ("source exceeds 1048576 bytes" for a
// larger file); the JSON reader's; "source health record is malformed" when
// the document is not an object with "code" "source-unreadable" and "issues"
// an array of objects.
Result<std::vector<json::Value>> load_source_health_issues(const std::filesystem::path& data_dir);

// After a clean run: "all" removes the record; one agent's name drops the
// issues whose "agent" is exactly that text and rewrites the rest, or removes
// the record when nothing remains. A record that cannot be loaded is left as
// it is, with the error "cannot read {path}: {cause}".
Status update_source_health(const std::filesystem::path& data_dir, std::string_view selection);

// After an incomplete run: replaces the selection's issues ("all": every
// issue) by the given ones, one per (agent, path): of several on one source
// the issue kept is the one whose cause the run said first. That is an issue
// of discovery's walk, said during the preflight, before a read issue, said
// by its reader, before a token census's "source-unreadable" one, which
// discovery never says; among equals the first given. With no issue at all,
// each selected adapter gets an "ingest-incomplete" issue naming its store
// root and `reason`; an unknown selection gets one under its own name with
// the home directory as path. A record that cannot be loaded is left as it
// is, with the error "cannot read {path}: {cause}".
Status incomplete_ingest_report(const std::filesystem::path& data_dir, std::string_view selection,
                                std::span<const SourceIssue> source_issues,
                                std::span<const SourceReadIssue> read_issues, std::string_view reason);

// The recorded issues (as `load_source_health_issues` gives them) that concern
// `selection` ("all": every one; else those whose "agent" is exactly that
// text) and that no issue of `current` stands for: none of the same agent at
// the issue's path or at a directory above it (for an "issues-omitted" one:
// none of its agent, any for "all"). Nothing then keeps their
// sources from being read again, which brings what their failed reads
// recorded up to date. Members that are not texts are given as empty texts.
std::vector<SourceIssue> lapsed_source_issues(std::span<const json::Value> recorded, std::string_view selection,
                                              std::span<const SourceIssue> current);

// "agent {agent}: {path} ({kind}: {reason})" of the first source issue, else
// of the first read issue, else nothing. Not escaped: callers pass it through
// `printable`.
std::optional<std::string> format_source_issue(std::span<const SourceIssue> source_issues,
                                               std::span<const SourceReadIssue> read_issues);

struct SourceValidation {
  // The snapshot bytes and harness policy identity that may be published.
  struct Confirmed {
    std::string snapshot;
    std::string policy_identity;
    bool operator==(const Confirmed&) const = default;
  };
  // A source could not be read: the run must record these and fail.
  struct SourceUnreadable {
    std::vector<SourceIssue> issues;
    std::string reason;
    bool operator==(const SourceUnreadable&) const = default;
  };
  // Nothing could be confirmed; the run publishes without a new snapshot.
  struct Unconfirmed {
    // Sources that moved after the run read them, found by this observation
    // in another form or still moving: said, and recorded by the run.
    std::vector<SourceIssue> moved = {};
    bool operator==(const Unconfirmed&) const = default;
  };
  std::variant<Confirmed, SourceUnreadable, Unconfirmed> form;

  bool operator==(const SourceValidation&) const = default;
};

// Re-observes the selection's sources (only when the outcome can depend on
// it: `skips_only` set, or a complete preflight) and compares the bytes with
// the preflight encoding, then reloads the harness policy and compares its
// identity with `expected_identity`. Never fails: discovery and policy
// failures fold into `SourceUnreadable` or `Unconfirmed`. After a clean read,
// a second observation whose only issues are stores found busy
// (ingest/sqlite_snapshot.h) or sources that moved or changed form during the
// run (fs/moving_sources.h) is `Unconfirmed`: what was read is whole, and the
// next run observes them again.
SourceValidation validate_sources(std::string_view selection, std::optional<std::string_view> preflight,
                                  std::string_view expected_identity, bool ingest_clean, bool skips_only);

// `Confirmed`: its fields. `Unconfirmed`: nothing, once the sources that
// moved, if any, are recorded as an incomplete-ingest report.
// `SourceUnreadable`: writes the incomplete-ingest report and fails with
// "source-unreadable: {detail}; retained the old generation", the detail being
// the first issue's printable path, ": " and its reason, or the printable
// reason when there is no issue.
Result<std::optional<SourceValidation::Confirmed>> resolve_source_validation(const std::filesystem::path& data_dir,
                                                                             std::string_view selection,
                                                                             SourceValidation validation);

// The marker: SOURCE_ABSENCE_MARKER_HEADER, then each name and a line feed in
// ascending byte order.
Status write_source_absence_marker(const std::filesystem::path& path, const std::set<std::string>& names);

// The names of the marker at `path`; none when it is absent or its content is
// not this marker (not UTF-8, shorter than the header, another header). Lines
// may end in CR LF; empty lines are skipped. A read failure (a file over
// 65,536 bytes included) fails with "cannot read {path}: {cause}".
Result<std::optional<std::set<std::string>>> read_source_absence_marker(const std::filesystem::path& path);

}  // namespace quorl
