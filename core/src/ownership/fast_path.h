#pragma once
// The lock-free "unchanged" answer of the `index` command. While the front
// end's search-database update of this very build holds `.index.lock` (label
// "corpusdb:{writer identity}"), `index` may report that nothing changed
// without waiting for the lock: it checks freshness while that holder holds
// the lock, and trusts the answer only when the same record of the same live
// process still holds it afterwards and the store is still this build's.

#include <filesystem>
#include <functional>
#include <string>

namespace quorl::ownership {

// "corpusdb:" followed by this build's writer identity.
std::string search_update_label();

// True only when the store is Owned (with an anchor that decodes and holds no
// retained corpus.db), a live search-database update of this build holds the
// index lock, `fresh` answers true, that holder still holds the same record,
// and the verdict is still Owned. Everything else answers false, silently;
// the caller then takes the lock the normal way.
bool unchanged_while_search_update_holds(const std::filesystem::path& data_dir, const std::function<bool()>& fresh);

}  // namespace quorl::ownership
