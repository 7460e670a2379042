/*
 * Writes the markers of a publication and later checks whether the derived files still match them.
 * Publishing passes the ownership check, merges the changed sessions, proves the files on disk and
 * writes the signature last; a failing step returns at once, so earlier markers may be new while
 * the signature is old. The matching functions read the stored proof, compare its version and
 * signature first, and only then prove the files again. Both directions build proofs in prove_set
 * with the signature trimmed, so its final line feed makes no difference.
 */
#include "index_run/markers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "console.h"
#include "fs/regular_files.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ownership/owner_record.h"
#include "ownership/publication.h"
#include "printable.h"
#include "text.h"

namespace quorl::index_run {

namespace {

constexpr uint64_t PROOF_READ_LIMIT = 1 << 20;
constexpr uint64_t CHANGED_SESSIONS_READ_LIMIT = 256ull << 20;

// The order is tied to the switch in read_derived_proof, which decodes by position: 0 is the
// version, 1 the signature, and the default case takes the files.
constexpr std::array<json::FieldSpec, 3> PROOF_FIELDS{{
    {"version", json::Presence::required},
    {"signature", json::Presence::required},
    {"files", json::Presence::required},
}};
constexpr json::RecordShape PROOF_SHAPE{"DerivedProof", PROOF_FIELDS, true, true};

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

// The proof lists its files in the order of `names`, and equality compares them position by
// position. Reordering DERIVED_FILES would therefore make stored proofs mismatch even with
// unchanged files. The first file that cannot be proved ends the work with its error.
Result<DerivedProof> prove_set(const std::filesystem::path& data_dir, std::string_view signature, uint32_t version,
                               std::span<const std::string_view> names) {
  DerivedProof proof{version, trimmed(signature), {}};
  proof.files.reserve(names.size());
  for (std::string_view name : names) {
    auto p = prove_data_file(data_dir, name);
    if (!p) return fail(std::move(p).error());
    proof.files.push_back(std::move(*p));
  }
  return proof;
}

// Absent, unreadable and malformed proofs all become nothing, because the callers answer "no
// match" for each of them.
std::optional<DerivedProof> stored_proof(const std::filesystem::path& data_dir) {
  auto bytes = read_file_guarded(data_dir / DERIVED_GENERATION_FILE, PROOF_READ_LIMIT);
  if (!bytes || !*bytes) return std::nullopt;
  auto proof = read_derived_proof(**bytes);
  if (!proof) return std::nullopt;
  return std::move(*proof);
}

// The stored proof equals the set built twice.
template <class Build>
bool observed_twice(const DerivedProof& stored, Build&& build) {
  // Equality covers version, signature and files. The first build is compared with the stored
  // proof and the second with the first, so a file replaced after its first look is noticed when
  // the second finds a different proof.
  auto first = build();
  if (!first || *first != stored) return false;
  auto second = build();
  return second && *second == *first;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  auto d = std::chrono::steady_clock::now() - t;
  if (d.count() < 0) return 0;
  return std::chrono::duration<double, std::milli>(d).count();
}

// A session id that reads back as the same line.
bool writable_as_line(std::string_view id) {
  // Merging splits at line feeds, drops a carriage return before one and reads "*" as all
  // sessions, so such an id would come back changed or mean something else.
  return id != "*" && id.find('\n') == std::string_view::npos && id.find('\r') == std::string_view::npos;
}

}  // namespace

std::string encode_derived_proof(const DerivedProof& proof) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("version").u64(proof.version);
  w.key("signature").string(proof.signature);
  w.key("files").begin_array();
  for (const DerivedFileProof& f : proof.files) ownership::write_derived_file_proof(w, f);
  w.end_array();
  w.end_object();
  return out;
}

Result<DerivedProof> read_derived_proof(std::string_view bytes) {
  json::Parser parser;
  auto root = parser.parse(bytes);
  if (!root) return fail(root.error().to_error());
  DerivedProof proof;
  auto st = json::read_record(*root, PROOF_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    switch (i) {
      case 0: return json::decode(f, proof.version);
      case 1: return json::decode(f, proof.signature);
      default: {
        if (!f.is_array()) return std::unexpected(f.invalid_type("a sequence"));
        // Elements are decoded straight into new entries. If one fails, its partly filled entry
        // stays in `proof`, but the error status keeps that proof from being returned.
        proof.files.clear();
        for (json::View e : f.elements())
          if (auto r = ownership::decode(e, proof.files.emplace_back()); !r) return r;
        return {};
      }
    }
  });
  if (!st) return fail(st.error().to_error());
  return proof;
}

Result<DerivedProof> derived_file_set(const std::filesystem::path& data_dir, std::string_view signature) {
  return prove_set(data_dir, signature, DERIVED_PROOF_VERSION, DERIVED_FILES);
}

Result<DerivedProof> derived_file_set_legacy(const std::filesystem::path& data_dir, std::string_view signature) {
  return prove_set(data_dir, signature, LEGACY_DERIVED_PROOF_VERSION, LEGACY_DERIVED_FILES);
}

Result<DerivedProof> derived_file_set_legacy_without_event_stats(const std::filesystem::path& data_dir,
                                                                 std::string_view signature) {
  const std::span<const std::string_view> names = LEGACY_DERIVED_FILES;
  // Leaves out the last name, which is EVENT_STATS_FILE. That entry has to stay at the end of
  // LEGACY_DERIVED_FILES for this to drop the right one.
  return prove_set(data_dir, signature, LEGACY_DERIVED_PROOF_VERSION, names.first(names.size() - 1));
}

bool derived_generation_matches(const std::filesystem::path& data_dir, std::string_view signature) {
  auto stored = stored_proof(data_dir);
  if (!stored || stored->version != DERIVED_PROOF_VERSION || stored->signature != trimmed(signature)) return false;
  return observed_twice(*stored, [&] { return derived_file_set(data_dir, signature); });
}

bool legacy_publication_matches(const std::filesystem::path& data_dir, std::string_view signature) {
  auto family = read_file_guarded(data_dir / SESSION_FAMILY_FILE, PROOF_READ_LIMIT);
  // The legacy set does not list the session family file, so comparing proofs would not notice it.
  // A file that exists rules out a match, and so does a failed read.
  if (!family || *family) return false;
  auto stored = stored_proof(data_dir);
  if (!stored || stored->version != LEGACY_DERIVED_PROOF_VERSION || stored->signature != trimmed(signature))
    return false;
  return observed_twice(*stored, [&] { return derived_file_set_legacy(data_dir, signature); });
}

bool legacy_publication_matches_except_event_stats(const std::filesystem::path& data_dir, std::string_view signature) {
  auto stored = stored_proof(data_dir);
  // The size is tested before `files[5]` is touched. Six entries are required here although five
  // are compared, because the event stats entry is removed below.
  if (!stored || stored->version != LEGACY_DERIVED_PROOF_VERSION || stored->signature != trimmed(signature) ||
      stored->files.size() != 6 || stored->files[5].name != EVENT_STATS_FILE)
    return false;
  // Now the stored proof has the same five entries that the set without event stats is built from;
  // left in, the sixth would make every comparison fail.
  stored->files.pop_back();
  return observed_twice(*stored, [&] { return derived_file_set_legacy_without_event_stats(data_dir, signature); });
}

std::optional<std::string> merge_changed_sessions(std::string_view old, const std::set<std::string>& added, bool full) {
  if (full) return std::string("*\n");
  // The set sorts and removes duplicates: old text "b\na\n" with `added` holding "a" and "c"
  // becomes "a\nb\nc\n".
  std::set<std::string> lines;
  while (!old.empty()) {
    const size_t nl = old.find('\n');
    std::string_view line = old.substr(0, nl);
    // Only a line ended by a line feed loses its carriage return: "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace(line);
    if (nl == std::string_view::npos) break;
    old.remove_prefix(nl + 1);
  }
  if (lines.contains("*")) return std::nullopt;
  for (const std::string& id : added) {
    // One id that cannot be a line widens the marker to all sessions, which reports too many
    // rather than losing one.
    if (!writable_as_line(id)) return std::string("*\n");
    lines.insert(id);
  }
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

Status merge_changed_sessions_file(const std::filesystem::path& data_dir, const std::set<std::string>& sessions,
                                   bool full) {
  const std::filesystem::path path = data_dir / CHANGED_SESSIONS_FILE;
  std::string old;
  // A full run replaces the content whatever it was, so an unreadable or ill-formed old marker
  // does not stop it.
  if (!full) {
    auto read = read_file_guarded(path, CHANGED_SESSIONS_READ_LIMIT);
    if (!read) return fail(cannot_read_error(path, read.error()));
    if (*read) old = std::move(**read);
    if (!is_valid_utf8(old)) return fail("invalid UTF-8 in " + display_path(path) + ": invalid utf-8 sequence");
  }
  auto merged = merge_changed_sessions(old, sessions, full);
  // The file already says "*", which covers the added sessions, so it is left as it is.
  if (!merged) return {};
  return write_file_atomically(path, *merged);
}

std::set<std::string> changed_sessions_of(const MarkerRequest& request) {
  std::set<std::string> out;
  // Null pointers add nothing, and the set absorbs sessions named by more than one source.
  if (request.touched) out.insert(request.touched->begin(), request.touched->end());
  if (request.renumbered) out.insert(request.renumbered->begin(), request.renumbered->end());
  out.insert(request.set_changes.begin(), request.set_changes.end());
  for (const Message& m : request.messages)
    if (m.agent == "kimi" || m.agent == "cline" || m.agent == "antigravity") out.insert(std::string(m.session));
  return out;
}

Result<bool> publish_index_markers(const MarkerRequest& request) {
  // Comes before the first write, so a refusal leaves all three markers as they were.
  if (auto refused = ownership::refuse_after_source_parsing(request.data_dir); !refused)
    return fail(std::move(refused).error());
  auto t0 = std::chrono::steady_clock::now();
  // The changed sessions are recorded before the signature commits. If a later step fails they
  // stay in the file, and the next merge keeps them; recorded afterwards, a failure could leave a
  // committed generation whose changes are not listed.
  if (auto merged = merge_changed_sessions_file(request.data_dir, changed_sessions_of(request), request.full); !merged)
    return fail(std::move(merged).error());
  const double delta_ms = ms_since(t0);

  auto t1 = std::chrono::steady_clock::now();
  // The proof is made from the files on disk, so the derived files must be in their final state
  // before this call.
  auto proof = derived_file_set(request.data_dir, request.signature);
  if (!proof) return fail(std::move(proof).error());
  if (auto w = write_file_atomically(request.data_dir / DERIVED_GENERATION_FILE, encode_derived_proof(*proof)); !w)
    return fail(std::move(w).error());
  const double proof_ms = ms_since(t1);

  auto t2 = std::chrono::steady_clock::now();
  const std::filesystem::path sig_path = request.data_dir / INGEST_SIGNATURE_FILE;
  bool written = true;
  // The comparison is on exact bytes, including the final line feed. Without `reuse_signature` the
  // file is rewritten even when equal, and the result is true.
  if (request.reuse_signature) {
    auto same = file_holds_bytes(sig_path, request.signature);
    if (!same) return fail(std::move(same).error());
    written = !*same;
  }
  if (written)
    if (auto w = write_file_atomically(sig_path, request.signature); !w) return fail(std::move(w).error());
  if (std::getenv("QUORL_DEBUG") != nullptr) {
    char line[160];
    std::snprintf(line, sizeof line, "* [quorl ingest] delta %.1fms · proof %.1fms · signature %.1fms\n", delta_ms,
                  proof_ms, ms_since(t2));
    write_stderr(line);
  }
  return written;
}

}  // namespace quorl::index_run
