/*
 * Builds the list of published session owners from sessions.jsonl, but only when the generation
 * proof on disk vouches for that file. A census first reads the signature and checks the proof
 * against it, then samples the file, parses its rows in blocks, samples it again, and last orders
 * and filters the owners. A step that fails ends the census with an error text, so no partial list
 * comes out. The sample taken before the rows is returned with the owners, and
 * sessions_sample_unchanged can later compare it with the file on disk.
 */
#include "fallback_scan/census.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "cache/sessions_index.h"
#include "fs/state_files.h"
#include "index_run/markers.h"
#include "json/reader.h"
#include "ownership/corpus_family.h"
#include "text.h"
#include "text_hash.h"
#include "unicode_v16/properties.h"

namespace quorl::fallback_scan {
namespace {

using Refusal = std::unexpected<std::string>;

Refusal refuse(std::string_view message) { return Refusal(std::string(message)); }
Refusal refuse(std::string_view message, const Error& cause) {
  return Refusal(std::string(message) + ": " + cause.to_string());
}

// The order is fixed: parse_owner_row picks the target by position, 0 for session, 1 for agent and
// 2 for project, so a moved entry must move there too.
constexpr json::FieldSpec OWNER_FIELDS[] = {
    {"session", json::Presence::required},
    {"agent", json::Presence::required},
    {"project", json::Presence::defaulted},
};
constexpr json::RecordShape OWNER_SHAPE{"PublishedSessionOwner", OWNER_FIELDS};

bool blank_row(std::string_view row) {
  return std::all_of(row.begin(), row.end(), [](char c) { return is_ascii_space(c); });
}

// One row into `out`, or the reader's description of the fault.
std::optional<std::string> parse_owner_row(json::Parser& parser, std::string_view row, SessionOwner& out) {
  auto root = parser.parse(row);
  if (!root) return root.error().to_string();
  // Any repeated member name is refused, not only the three read here: a
  // row that says two things about itself is not a row the census trusts.
  if (root->is_object()) {
    // Sorting puts equal names side by side. For b, a, b the sorted list is a, b, b and the repeat
    // found is b.
    std::vector<std::string_view> names;
    names.reserve(root->size());
    for (json::Member m : root->members()) names.push_back(m.name());
    std::sort(names.begin(), names.end());
    if (auto d = std::adjacent_find(names.begin(), names.end()); d != names.end()) {
      for (json::Member m : root->members()) {
        if (m.name() == *d) return json::detail::duplicate_field(m).to_string();
      }
    }
  }
  // A row may leave out project, so an earlier value must not stay in out.
  out.project.clear();
  auto st = json::read_record(*root, OWNER_SHAPE, [&](size_t i, json::View v) -> json::ParseStatus {
    switch (i) {
      case 0: return json::decode(v, out.session);
      case 1: return json::decode(v, out.agent);
      default: return json::decode(v, out.project);
    }
  });
  if (!st) return st.error().to_string();
  return std::nullopt;
}

// Steps through the rows of an open `sessions.jsonl`.
class RowReader {
 public:
  explicit RowReader(std::vector<SessionOwner>& owners) : owners_(owners) {}

  // Takes one block; a failure is the cause text.
  std::optional<std::string> feed(std::string_view block) {
    // Splits the block at line feeds. A row that lies wholly in the block is parsed in place; one
    // cut by the block's end waits in carry_ and is joined to the next piece. With ["a","b at the
    // end of one block and "] plus a line feed in the next, the first call stores 7 bytes and the
    // second parses 10.
    while (!block.empty()) {
      const size_t lf = block.find('\n');
      const std::string_view piece = block.substr(0, lf == std::string_view::npos ? block.size() : lf + 1);
      block.remove_prefix(piece.size());
      // The limit counts the carried part and the line feed, and is tested before the append, so
      // carry_ never grows past it.
      if (carry_.size() + piece.size() > CENSUS_ROW_LIMIT) return std::string(ROW_TOO_LARGE);
      if (lf == std::string_view::npos) {
        carry_.append(piece);
        break;
      }
      if (carry_.empty()) {
        if (auto e = row(piece)) return e;
      } else {
        carry_.append(piece);
        auto e = row(carry_);
        // Cleared before the error is tested, so no outcome leaves an old row in front of the next
        // one.
        carry_.clear();
        if (e) return e;
      }
    }
    return std::nullopt;
  }

  // The last row, when it has no line feed.
  std::optional<std::string> finish() {
    if (carry_.empty()) return std::nullopt;
    auto e = row(carry_);
    carry_.clear();
    return e;
  }

 private:
  static constexpr std::string_view ROW_TOO_LARGE = "published session row exceeds its size limit";

  // Adds one owner unless the row is blank. A session takes 1 to 4096 bytes and an agent 1 to 64,
  // while project may be empty.
  std::optional<std::string> row(std::string_view text) {
    if (blank_row(text)) return std::nullopt;
    SessionOwner owner;
    if (auto e = parse_owner_row(parser_, text, owner)) return e;
    if (owner.session.empty() || owner.session.size() > 4096 || owner.agent.empty() || owner.agent.size() > 64) {
      return "published session owner is empty";
    }
    owners_.push_back(std::move(owner));
    // Tested after the push, so the vector can reach one above the limit before the census fails;
    // the reserve in read_owner_rows is capped at the same number.
    if (owners_.size() > CENSUS_OWNER_LIMIT) return "published sessions exceed the native owner count limit";
    return std::nullopt;
  }

  std::vector<SessionOwner>& owners_;
  json::Parser parser_;
  std::string carry_;
};

// Steps 12 to 19: every row of the file, bound to one identity.
std::expected<std::vector<SessionOwner>, std::string> read_owner_rows(
    const std::filesystem::path& path, const std::function<void()>& after_first_block) {
  constexpr std::string_view CANNOT_READ = "published sessions cannot be read";
  // The metadata is taken before the open and passed to both the open and the final re-check, so
  // all three speak of one file.
  auto md = lstat_metadata(path);
  if (!md) {
    if (md.error().kind() == ErrorKind::not_found) return refuse("published sessions are missing");
    return refuse(CANNOT_READ, md.error());
  }
  auto file = open_regular_checked(path, *md);
  if (!file) return refuse(CANNOT_READ, file.error());
  std::vector<SessionOwner> owners;
  // The shortest row, ["a","b"] and its line feed, is 10 bytes: reserving
  // for that many rows saves re-growing a vector of millions of owners.
  owners.reserve(std::min<uint64_t>(md->size / 10, CENSUS_OWNER_LIMIT + 1));
  RowReader reader(owners);
  auto block = std::make_unique<char[]>(CENSUS_READ_BLOCK);
  // Bytes past the size taken before the open belong to another state of
  // the file: the re-check below refuses it instead of parsing them.
  uint64_t left = md->size;
  for (bool first = true; left > 0; first = false) {
    auto n = read_up_to(file->handle.get(), block.get(), std::min<uint64_t>(CENSUS_READ_BLOCK, left));
    if (!n) return refuse(CANNOT_READ, n.error());
    // No bytes means the file ended short of the size taken earlier; reading stops here and the
    // identity re-check still runs.
    if (*n == 0) break;
    left -= *n;
    if (auto e = reader.feed(std::string_view(block.get(), *n))) return Refusal(std::string(CANNOT_READ) + ": " + *e);
    // Runs at most once, after the first block has parsed; an empty file never reaches it.
    if (first && after_first_block) after_first_block();
  }
  if (auto e = reader.finish()) return Refusal(std::string(CANNOT_READ) + ": " + *e);
  if (auto st = recheck_regular_identity(path, file->handle.get(), *md); !st) return refuse(CANNOT_READ, st.error());
  return owners;
}

// The owners by agent, then session; nothing when two share a session,
// whatever their agents. Sorts positions rather than records, and orders by
// agent through buckets, since a census holds few agents and many sessions.
std::optional<std::vector<SessionOwner>> owner_order(std::vector<SessionOwner> owners) {
  // Owners b/s2, a/s3, b/s1 sort to s1, s2, s3; the buckets then hold s3 for a and s1, s2 for b,
  // giving a/s3, b/s1, b/s2.
  std::vector<uint32_t> by_session(owners.size());
  for (uint32_t i = 0; i < by_session.size(); ++i) by_session[i] = i;
  std::sort(by_session.begin(), by_session.end(), [&](uint32_t a, uint32_t b) {
    const int c = owners[a].session.compare(owners[b].session);
    return c != 0 ? c < 0 : owners[a].agent < owners[b].agent;
  });
  for (size_t i = 1; i < by_session.size(); ++i) {
    if (owners[by_session[i]].session == owners[by_session[i - 1]].session) return std::nullopt;
  }
  // The keys view the agent texts inside owners. The moves below take those texts away, so once
  // they start the map may only be walked, not searched or added to.
  std::map<std::string_view, std::vector<uint32_t>> by_agent;
  for (uint32_t i : by_session) by_agent[owners[i].agent].push_back(i);
  std::vector<SessionOwner> ordered;
  ordered.reserve(owners.size());
  for (auto& [agent, positions] : by_agent) {
    for (uint32_t i : positions) ordered.push_back(std::move(owners[i]));
  }
  return ordered;
}

bool lower_contains(std::string_view text, std::string_view lowered_needle) {
  return unicode_v16::lower_case_full(text).find(lowered_needle) != std::string::npos;
}

}  // namespace

std::vector<SessionOwner> filter_published_owners(const std::vector<SessionOwner>& owners,
                                                  const PublishedOwnerFilter& filter) {
  // A text that is empty after lowering switches its test off; the others must all pass. Agent and
  // project match anywhere in the text, the chat prefix only at the start of the session.
  const std::string agent = unicode_v16::lower_case_full(filter.agent_contains);
  const std::string project = unicode_v16::lower_case_full(filter.project_contains);
  const std::string prefix = unicode_v16::lower_case_full(filter.chat_prefix);
  const TextHashSet excluded(filter.excluded_sessions.begin(), filter.excluded_sessions.end());
  if (agent.empty() && project.empty() && prefix.empty() && filter.excluded_sessions.empty()) return owners;
  std::vector<SessionOwner> kept;
  for (const SessionOwner& o : owners) {
    if (excluded.contains(o.session)) continue;
    if (!prefix.empty() && !unicode_v16::lower_case_full(o.session).starts_with(prefix)) continue;
    if (!agent.empty() && !lower_contains(o.agent, agent)) continue;
    if (!project.empty() && !lower_contains(o.project, project)) continue;
    kept.push_back(o);
  }
  return kept;
}

// A read error or a missing file counts as changed. The new sample uses the same edge constant as
// the census, so like is compared with like.
bool sessions_sample_unchanged(const std::filesystem::path& data_dir, const FileEdges& sample) {
  auto now = read_plain_file_checked(data_dir / SESSIONS_FILE, CENSUS_SAMPLE_EDGE);
  return now && *now && ownership::file_identity_eq(**now, sample);
}

std::expected<PublishedCensus, std::string> read_published_census(const std::filesystem::path& data_dir,
                                                                  const PublishedOwnerFilter& filter) {
  return detail::read_published_census(data_dir, filter, {});
}

std::expected<PublishedCensus, std::string> detail::read_published_census(
    const std::filesystem::path& data_dir, const PublishedOwnerFilter& filter,
    const std::function<void()>& after_first_block) {
  // The signature the proof must name.
  auto sig = read_file_guarded(data_dir / index_run::INGEST_SIGNATURE_FILE, CENSUS_SIGNATURE_LIMIT);
  if (!sig) return refuse("transcript generation cannot be read", sig.error());
  if (!*sig) return refuse("transcript generation is missing");
  if (!is_valid_utf8(**sig)) return refuse("transcript generation is not UTF-8");
  // A view into sig, so sig must stay alive until the proof is compared; surrounding white space
  // is not part of the signature.
  const std::string_view signature = trim_white_space(**sig);

  // The proof, and whether it vouches for `sessions.jsonl` of this generation.
  auto proof_bytes = read_file_guarded(data_dir / index_run::DERIVED_GENERATION_FILE, CENSUS_PROOF_LIMIT);
  if (!proof_bytes) return refuse("derived generation proof cannot be read", proof_bytes.error());
  if (!*proof_bytes) return refuse("derived generation proof is missing");
  auto proof = index_run::read_derived_proof(**proof_bytes);
  if (!proof) return refuse("derived generation proof is invalid", proof.error());
  constexpr std::string_view UNAUTHORIZED = "derived generation proof does not authorize published sessions";
  // Three tests together show that the proof names exactly the derived files: the count agrees, no
  // name repeats, and each wanted name is found. With equal counts and no repeats, a foreign name
  // would leave a wanted one out.
  if (proof->version != index_run::DERIVED_PROOF_VERSION || proof->signature != signature ||
      proof->files.size() != index_run::DERIVED_FILES.size()) {
    return refuse(UNAUTHORIZED);
  }
  std::vector<std::string_view> names;
  for (const DerivedFileProof& f : proof->files) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return refuse(UNAUTHORIZED);
  for (std::string_view want : index_run::DERIVED_FILES) {
    if (!std::binary_search(names.begin(), names.end(), want)) return refuse(UNAUTHORIZED);
  }
  // A reference into proof, dereferenced with no end test: this relies on SESSIONS_FILE being one
  // of DERIVED_FILES, all just found in the proof.
  const DerivedFileProof& committed =
      *std::find_if(proof->files.begin(), proof->files.end(), [](const auto& f) { return f.name == SESSIONS_FILE; });

  // `sessions.jsonl` must be the file the proof recorded, before and after
  // its rows are read, so the census never mixes two files.
  const std::filesystem::path sessions = data_dir / SESSIONS_FILE;
  auto proof_of = [&](const FileEdges& e) -> std::expected<DerivedFileProof, std::string> {
    auto p = derived_file_proof(SESSIONS_FILE, e);
    if (!p) return refuse("published sessions have an invalid timestamp: second time provided was later than self");
    return std::move(*p);
  };
  auto before = read_plain_file_checked(sessions, CENSUS_SAMPLE_EDGE);
  if (!before) return refuse("published sessions cannot be inspected", before.error());
  if (!*before) return refuse("published sessions are missing");
  auto before_proof = proof_of(**before);
  if (!before_proof) return std::unexpected(std::move(before_proof).error());
  if (*before_proof != committed) return refuse("published sessions do not match the committed generation");
  if ((*before)->len > CENSUS_SESSIONS_LIMIT) return refuse("published sessions exceed the native owner limit");

  auto owners = read_owner_rows(sessions, after_first_block);
  if (!owners) return std::unexpected(std::move(owners).error());

  auto after = read_plain_file_checked(sessions, CENSUS_SAMPLE_EDGE);
  if (!after) return refuse("published sessions cannot be confirmed", after.error());
  if (!*after) return refuse("published sessions disappeared");
  // The new sample must equal the first one, and below its proof must still equal the committed
  // one.
  if (!ownership::file_identity_eq(**after, **before)) {
    return refuse("published sessions moved while deriving event owners");
  }
  auto after_proof = proof_of(**after);
  if (!after_proof) return std::unexpected(std::move(after_proof).error());
  if (*after_proof != committed) return refuse("published sessions left the committed generation");

  auto ordered = owner_order(std::move(*owners));
  if (!ordered) return refuse("published sessions contain duplicate owners");

  PublishedCensus census;
  // Filtering keeps the order, so the eligible owners need no sort of their own.
  census.eligible_owners = filter_published_owners(*ordered, filter);
  // Moved only after the filter has read the list; before is likewise given away only once the
  // comparisons are done.
  census.published_owners = std::move(*ordered);
  census.sessions_sample = std::move(**before);
  return census;
}

}  // namespace quorl::fallback_scan
