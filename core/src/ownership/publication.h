#pragma once
// How an index run turns the ownership verdict into writes once parsing is
// over, with the index lock held and the adoption claim published:
//
// - `refuse_after_source_parsing`: the last check before derived files change
//   (the freshness daemon or another build may have taken the directory while
//   sources were parsed). Writes nothing.
// - `publish_derived_ownership`: opens the publication. In this fixed order:
//   the refusal check, the revocation of the event markers (so that a crash
//   after the cache commit makes the next run rebuild the events), the parse
//   cache commit, then the anchor: written for an unanchored store (with the
//   proof of a corpus.db that names no owner), or confirmed for an owned one.
// - `consume_retained_authority`: drops the "retained_corpus_db" entry of the
//   anchor once both corpus.db and the parse cache name this build.
//
// Every write is followed by a fresh verdict or a byte-for-byte re-read, so a
// writer that does not take the lock is caught. The anchor is replaced only as
// a whole, durably (flushed before and after its rename).

#include <filesystem>
#include <span>
#include <string>

#include "error.h"
#include "ingest_cache/staging.h"

namespace quorl::ownership {

// "{reason}; refusing derived publication after source parsing", "...;
// refusing legacy adoption after source parsing" (an unanchored store) or
// "...; refusing reclobbered publication after source parsing".
Status refuse_after_source_parsing(const std::filesystem::path& data_dir);

// Consumes `staged` (its staged file is removed when the publication refuses
// before the commit). `agents` name the event proofs revoked first when
// `clear_markers` is set. A failure after the commit does not undo it.
Status publish_derived_ownership(const std::filesystem::path& data_dir, const std::filesystem::path& events_dir,
                                 std::span<const std::string> agents, ingest_cache::StagedCache staged,
                                 bool clear_markers);

Status consume_retained_authority(const std::filesystem::path& data_dir);

}  // namespace quorl::ownership
