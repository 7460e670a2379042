#pragma once
// The successor takeover of the derived stores: when the ownership verdict
// names another build, this process holds the adoption claim and no live
// daemon or engine owns the directory, the index run settles the parse cache
// and corpus.db for this build (adopt what proves sound, keep what is
// harmless, discard what would be rebuilt anyway), rewrites or removes the
// anchor and asks the verdict again. No refusal undoes an earlier step.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorl::ownership {

// Nothing when the stores were taken over (the summary line went to standard
// error), or the refusal: "{reason}; takeover declined: {detail}".
std::optional<std::string> adopt_derived_stores(const std::filesystem::path& data_dir, std::string_view reason);

// Removes corpus.db, then its "-journal", "-wal" and "-shm"; the first failure
// stops the walk and is the refusal.
std::optional<std::string> discard_corpus_family(const std::filesystem::path& db, std::string_view reason);

}  // namespace quorl::ownership
