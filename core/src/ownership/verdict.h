#pragma once
// The derived-store ownership verdict: may this build write the derived files
// of a data directory? Three witnesses answer it, in this order: the anchor
// `.derived-owner.json`, the owner in the parse cache's base header, and the
// owner row of `corpus.db`. The verdict is a value, never an error, read-only,
// and computed afresh on every call; callers that act on it ask again after
// their own writes.
//
//   Owned         the anchor names this build and nothing contradicts it
//   Unanchored    no anchor, and no witness names another build
//   Foreign       the anchor, the parse cache or corpus.db names another build
//   Clobbered     the anchor is this build's, but corpus.db names no owner and
//                 is not the one database the anchoring publication recorded
//   Unverifiable  a witness cannot be read or understood, or corpus.db is
//                 busy or moving
//
// The last three carry a reason, a sentence without a final period; callers
// append their own clauses after "; ".

#include <filesystem>
#include <string>
#include <string_view>

#include "ownership/owner_record.h"

namespace quorl::ownership {

struct DerivedOwnership {
  enum class Kind { Owned, Unanchored, Foreign, Clobbered, Unverifiable };
  Kind kind = Kind::Unanchored;
  std::string reason;  // Foreign, Clobbered, Unverifiable

  bool operator==(const DerivedOwnership&) const = default;
};

DerivedOwnership verify_derived_ownership(const std::filesystem::path& data_dir);

// Whether corpus.db is still exactly the legacy database the anchor proved.
bool legacy_proof_matches(const std::filesystem::path& data_dir, const DerivedFileProof& recorded);
// Whether the anchor is this build's and keeps a corpus.db of `corpus_owner`
// whose reader identity is still the live file's.
bool retained_authority_matches(const std::filesystem::path& data_dir, const DerivedOwnerRecord& anchor,
                                std::string_view own, std::string_view corpus_owner);

// Whether an anchor's meaning is sound (version 1, identity forms, at most one
// piece of evidence, a consistent retained entry).
bool is_well_formed_anchor(const DerivedOwnerRecord& record);

}  // namespace quorl::ownership
