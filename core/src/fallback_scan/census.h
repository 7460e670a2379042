#pragma once
// The census of published session owners: with the eligibility
// "published_sessions" a scan takes its owners from the published
// `sessions.jsonl`, and only while the derived-generation proof of the
// generation that `.ingest.sig` names vouches for that file.
//
// It proves, in order: `.ingest.sig` reads as UTF-8; `.derived_generation.json`
// is a version-6 proof of exactly the seven derived files for that signature;
// `sessions.jsonl` is the file the proof records, before its rows are read and
// again after; its rows parse, name each session once and stay within the
// limits below. Rows are read block by block and only the three owner texts
// are kept.
//
// A row of `sessions.jsonl`, as the census reads it: an object with the string
// members `session` (1 to 4096 bytes), `agent` (1 to 64 bytes) and `project`
// (optional, default empty), other members skipped and any member name given
// twice refused; or an array of two or three strings (session, agent,
// project). Rows of ASCII white space only are skipped.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fallback_scan/request.h"
#include "fs/source_read.h"

namespace quorl::fallback_scan {

inline constexpr uint64_t CENSUS_SIGNATURE_LIMIT = 4096;
inline constexpr uint64_t CENSUS_PROOF_LIMIT = 1024 * 1024;
inline constexpr uint64_t CENSUS_SESSIONS_LIMIT = uint64_t{1} << 30;
inline constexpr uint64_t CENSUS_ROW_LIMIT = 1024 * 1024;  // line feed included
inline constexpr uint64_t CENSUS_OWNER_LIMIT = 2'000'000;
inline constexpr uint64_t CENSUS_SAMPLE_EDGE = 512;
inline constexpr size_t CENSUS_READ_BLOCK = 8192;

struct PublishedCensus {
  std::vector<SessionOwner> eligible_owners;   // those the filter keeps; by agent, then session
  std::vector<SessionOwner> published_owners;  // every row's owner; by agent, then session
  FileEdges sessions_sample;                   // `sessions.jsonl` before its rows were read
};

// The census, or the one-line reason it cannot be taken (the detail of an
// "unsupported" reply).
std::expected<PublishedCensus, std::string> read_published_census(const std::filesystem::path& data_dir,
                                                                  const PublishedOwnerFilter& filter);

// Keeps, in order, the owners whose session is not excluded (exact bytes) and,
// for each non-empty filter text, whose full-Unicode lower-cased session
// starts with the lower-cased `chat_prefix`, agent contains `agent_contains`,
// and project contains `project_contains`.
std::vector<SessionOwner> filter_published_owners(const std::vector<SessionOwner>& owners,
                                                  const PublishedOwnerFilter& filter);

// A fresh sample of `sessions.jsonl` reads and equals `sample`.
bool sessions_sample_unchanged(const std::filesystem::path& data_dir, const FileEdges& sample);

namespace detail {
// The census with `after_first_block` run once the first block of rows has
// been read: lets tests change the file in the middle of the read.
std::expected<PublishedCensus, std::string> read_published_census(const std::filesystem::path& data_dir,
                                                                  const PublishedOwnerFilter& filter,
                                                                  const std::function<void()>& after_first_block);
}  // namespace detail

}  // namespace quorl::fallback_scan
