/*
 * Saves the cache in two steps: staging encodes the change and writes it, synced, to a temporary
 * sibling, and commit puts it in place by a rename or by appending it to the journal. Staging
 * records what it saw of the base, the journal and the shared cursor; commit checks these again
 * under the locks and fails on a difference. StagedCache owns the temporary file in between and
 * removes it if the commit fails or never comes. The cursor advances only after the disk work has
 * succeeded, so later saves build on committed frames.
 */
#include "ingest_cache/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "console.h"
#include "digest.h"
#include "fs/source_read.h"
#include "fs/state_files.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/guarded_io.h"
#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/load.h"
#include "printable.h"

namespace quorl::ingest_cache {

namespace {

// Serialises every commit of this process; always taken before a journal
// cursor's lock.
std::mutex& commit_lock() {
  static std::mutex lock;
  return lock;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::filesystem::path parent_dir(const std::filesystem::path& p) { return p.parent_path(); }

// The journal's length as lstat sees it; 0 when that fails (no journal).
uint64_t journal_len(const std::filesystem::path& journal) {
  auto m = lstat_metadata(journal);
  return m ? m->size : 0;
}

// A base that carries no owner (a bare payload, storage version 2 or 3) is
// never extended by a frame: the first save rewraps it.
bool needs_rewrap(const BaseWitness& w) {
  const auto* wrapped = std::get_if<BaseWitness::Wrapped>(&w.value);
  return !wrapped || !wrapped->header.writer_build_id;
}

// Returns 0 for a storage version it does not know, which wrapped_base_matches takes as no match.
size_t header_len_of_storage(uint32_t storage) {
  switch (storage) {
    case CACHE_BASE_STORAGE_VERSION_V2: return BASE_HEADER_V2_LEN;
    case CACHE_BASE_STORAGE_VERSION_V3: return BASE_HEADER_V3_LEN;
    case CACHE_BASE_STORAGE_VERSION: return BASE_HEADER_LEN;
    default: return 0;
  }
}

bool wrapped_base_matches(const std::filesystem::path& path, const CacheInstance& instance,
                          const BaseWitness::Wrapped& w) {
  auto opened = open_regular_read(path);
  if (!opened) return false;
  const int fd = opened->file.get();
  // The storage version at offset 20 lies within the shortest header, so that much is read first
  // and the remainder only once the version tells the full length.
  std::string head(BASE_HEADER_V2_LEN, '\0');
  if (!read_exact_at(fd, 0, head)) return false;
  const size_t header_len = header_len_of_storage(*read_u32(head, 20));
  if (header_len == 0) return false;
  if (header_len > head.size()) {
    std::string rest(header_len - head.size(), '\0');
    if (!read_exact_at(fd, head.size(), rest)) return false;
    head += rest;
  }
  auto header = parse_base_header(head);
  if (!header) return false;
  // The path is examined again after the header was read: had another file been renamed over it
  // meanwhile, the open descriptor would still show the old one.
  auto now = regular_metadata(path);
  if (!now || !same_snapshot(opened->meta, *now)) return false;
  if (now->size != w.len || witness_time(*now) != w.modified) return false;
  if (*header != w.header || header->instance != instance) return false;
  // The first test keeps the sum from wrapping: with a 100-byte header, a stored length above
  // UINT64_MAX - 100 is refused before the addition could yield a small number equal to the file
  // size.
  return header->stored_len <= UINT64_MAX - header->header_len && now->size == header->header_len + header->stored_len;
}

// Without a header to compare, the instance is the MD5 of the whole content, so each check reads
// the entire file.
bool legacy_base_matches(const std::filesystem::path& path, const CacheInstance& instance,
                         const BaseWitness::Legacy& w) {
  auto read = read_regular_file_snapshot(path);
  if (!read || !*read) return false;
  const RegularRead& r = **read;
  return r.bytes.size() == w.len && witness_time(r.meta) == w.modified && md5(r.bytes) == instance;
}

// The cursor is copied under its lock so that its fields belong to one moment; commit_base later
// compares them with the cursor as it then stands.
BaseExpectation base_expectation(const CacheBacking::Delta& d) {
  std::lock_guard lock(d.cursor->lock);
  return BaseExpectation{d.instance, d.witness, d.cursor, cursor_state(d.cursor->cursor)};
}

// Encodes every entry, not just the changed ones. Nothing changes at `base_path` until commit, and
// without an expectation commit_base replaces whatever base is there unchecked.
Result<StagedCache> stage_base(const EntryMap& entries, const std::filesystem::path& base_path,
                               std::optional<BaseExpectation> expected) {
  auto t0 = std::chrono::steady_clock::now();
  const std::string bytes = encode_cache_base(entries);
  const double encode_ms = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  auto tmp = write_staged_file(base_path, bytes);
  if (!tmp) return std::unexpected(tmp.error());
  const double write_ms = ms_since(t0);
  if (std::getenv("QUORL_DEBUG")) {
    char line[128];
    std::snprintf(line, sizeof line, "* [quorl cache] base encode %.1fms \xc2\xb7 write %.1fms\n", encode_ms, write_ms);
    write_stderr(line);
  }
  return StagedCache(StagedCache::Base{std::move(*tmp), base_path, cache_journal_path(base_path), std::move(expected)});
}

// Appends the whole content of `src` to `dst` at offset `at`, in the kernel
// where the file system allows it.
Status append_file_at(int dst, uint64_t at, const std::filesystem::path& src) {
  auto in = open_no_follow(src);
  if (!in) return std::unexpected(in.error());
  auto meta = handle_metadata(in->get());
  if (!meta) return std::unexpected(meta.error());
  return copy_file_bytes(in->get(), 0, dst, at, meta->size);
}

// The later change wins and the two sets stay disjoint: with `a` among the upserts, a new delete
// of `a` leaves it only among the deletes.
void merge_keys(KeySet& upserts, KeySet& deletes, const KeySet& new_upserts, const KeySet& new_deletes) {
  for (const std::string& k : new_upserts) {
    deletes.erase(k);
    upserts.insert(k);
  }
  for (const std::string& k : new_deletes) {
    upserts.erase(k);
    deletes.insert(k);
  }
}

Status commit_base(StagedCache::Base& b) {
  // Declared outside the block so that the cursor stays locked through the rename and the
  // journal's removal; no other commit can advance it in between.
  std::unique_lock<std::mutex> cursor_lock;
  if (b.expected) {
    const BaseExpectation& e = *b.expected;
    if (!base_matches(b.path, e.instance, e.witness)) return fail("ingest cache base changed before replacement");
    cursor_lock = std::unique_lock(e.cursor->lock);
    // A differing cursor means that another save sharing it was committed after this one was
    // staged; this base may lack that save's changes.
    if (cursor_state(e.cursor->cursor) != e.state) return fail("stale ingest cache replacement");
    // The cursor knows only commits made through it, so the length on disk is compared too, which
    // shows a journal that grew or shrank by other means.
    if (journal_len(b.journal) != e.state.observed_len)
      return fail("ingest cache journal changed before replacement");
  }
  if (auto st = rename_file(b.tmp, b.path); !st) return st;
  // The rename must be on disk before the journal goes: a power cut must not
  // leave the old base without the frames that extend it. A journal left
  // behind belongs to the replaced base, whose instance the new one does not
  // share, and is ignored.
  if (auto st = sync_directory(parent_dir(b.path)); !st) return st;
  (void)remove_file_if_exists(b.journal);
  return {};
}

// Checks base, cursor and journal length in that order, then either swaps in a whole new journal
// or appends one frame. The cursor lock is held from the check to the update, so the state checked
// is the state extended.
Status commit_journal(StagedCache::Journal& j) {
  if (!base_matches(j.base, j.instance, j.witness)) return fail("ingest cache base changed before delta commit");
  std::lock_guard cursor_lock(j.cursor->lock);
  JournalCursor& c = j.cursor->cursor;
  if (cursor_state(c) != j.expected) return fail("stale ingest cache delta");
  if (journal_len(j.journal) != j.expected.observed_len)
    return fail("ingest cache journal changed before delta commit");

  uint64_t new_len = 0;
  // The staged file is a complete journal, header included, so the rename replaces the old frames
  // in one step; the directory sync makes the new name durable.
  if (j.mode == JournalWrite::Replace) {
    if (auto st = rename_file(j.tmp, j.journal); !st) return st;
    if (auto st = sync_directory(parent_dir(j.journal)); !st) return st;
    auto m = lstat_metadata(j.journal);
    if (!m) return std::unexpected(m.error());
    new_len = m->size;
  } else {
    const auto failed = [&](Error e, std::string_view step) {
      return fail(std::move(e).context("cannot " + std::string(step) + " " + display_path(j.journal)));
    };
    auto opened = open_regular_journal(j.journal);
    if (!opened) return failed(std::move(opened).error(), "open");
    const int fd = opened->file.get();
    // Length alone does not prove content: the header must name this base and the last footer must
    // carry the expected sequence before anything is cut or appended.
    if (!journal_cursor_matches(fd, j.instance, j.expected.sequence, j.expected.valid_len))
      return fail("ingest cache journal cursor changed before delta commit");
    // Drops a torn or foreign tail after the last committed frame.
    if (::ftruncate(fd, static_cast<off_t>(j.expected.valid_len)) != 0) return failed(Error::last_os(), "truncate");
    // The frame goes exactly where the last committed one ends, and is synced before the cursor
    // counts it.
    if (auto st = append_file_at(fd, j.expected.valid_len, j.tmp); !st) return failed(std::move(st).error(), "append to");
    if (auto st = sync_file(fd); !st) return failed(std::move(st).error(), "sync");
    auto m = handle_metadata(fd);
    if (!m) return std::unexpected(m.error());
    new_len = m->size;
  }

  // Reached only when the journal is on disk; an earlier return leaves the cursor untouched. Both
  // lengths become the file's size because nothing follows the last frame now.
  c.sequence = j.next_sequence;
  c.observed_len = new_len;
  c.valid_len = new_len;
  c.reset = false;
  if (j.mode == JournalWrite::Replace) {
    // The new journal holds a single frame, so its keys replace the accumulated sets; an append
    // adds to them, since older frames still count.
    c.frames = 1;
    c.upserts = j.upserts;
    c.deletes = j.deletes;
  } else {
    c.frames = j.expected.frames + 1;
    merge_keys(c.upserts, c.deletes, j.upserts, j.deletes);
  }
  (void)remove_file_if_exists(j.tmp);
  return {};
}

}  // namespace

CursorState cursor_state(const JournalCursor& c) { return {c.sequence, c.observed_len, c.valid_len, c.reset, c.frames}; }

bool base_matches(const std::filesystem::path& base_path, const CacheInstance& instance, const BaseWitness& witness) {
  if (const auto* w = std::get_if<BaseWitness::Wrapped>(&witness.value))
    return wrapped_base_matches(base_path, instance, *w);
  return legacy_base_matches(base_path, instance, std::get<BaseWitness::Legacy>(witness.value));
}

// Tells whether the open journal belongs to `instance` and has the frame numbered `sequence`
// ending at `valid_len`. Frames before the last are not read.
bool journal_cursor_matches(int fd, const CacheInstance& instance, uint64_t sequence, uint64_t valid_len) {
  std::string head(JOURNAL_HEADER_LEN, '\0');
  if (!read_exact_at(fd, 0, head)) return false;
  if (head.substr(0, 8) != CACHE_JOURNAL_MAGIC || read_u32(head, 8) != CACHE_STORAGE_VERSION ||
      read_digest(head, 12) != instance)
    return false;
  // Sequence 0 stands for a journal without frames, whose valid part is the header and nothing
  // more.
  if (sequence == 0) return valid_len == JOURNAL_HEADER_LEN;
  // Keeps the subtraction below from wrapping to a huge offset.
  if (valid_len < FRAME_FOOTER_LEN) return false;
  std::string foot(FRAME_FOOTER_LEN, '\0');
  if (!read_exact_at(fd, valid_len - FRAME_FOOTER_LEN, foot)) return false;
  return foot.substr(0, 8) == CACHE_COMMIT_MAGIC && read_u64(foot, 8) == sequence;
}

// Estimates the size of a compacted frame from text lengths plus a fixed allowance per record,
// without encoding. Deleting one 40-byte key gives 64 + 56 = 120; upserting another without
// messages or events adds 136, for 256. Once past the budget it returns the partial sum, so a
// result above the budget says only that it was exceeded.
uint64_t compact_size_bound(const EntryMap& entries, const KeySet& upserts, const KeySet& deletes) {
  // Saturates instead of wrapping, so an enormous total cannot pass for a small one.
  auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  uint64_t size = 64;
  for (const std::string& k : deletes) {
    size = add(size, k.size() + 16);
    if (size > JOURNAL_COMPACT_BUDGET) return size;
  }
  for (const std::string& k : upserts) {
    size = add(size, k.size() + 96);
    if (auto it = entries.find(k); it != entries.end()) {
      for (const CMsg& m : it->second.msgs) {
        size = add(size, 128 + m.agent.size() + m.project.size() + m.session.size() + m.text.size() + m.who.size() +
                             m.model.size() + m.model_source.size() + m.reply.size() + m.parent.size());
        // Tested per message because messages in stored form are decoded as the loop reaches them;
        // stopping here spares the rest.
        if (size > JOURNAL_COMPACT_BUDGET) return size;
      }
      for (const CEventKey& e : it->second.event_keys) size = add(size, 48 + e.agent.size() + e.session.size());
    }
    if (size > JOURNAL_COMPACT_BUDGET) return size;
  }
  return size;
}

// Copies the current entries for the upserted keys. A key that `entries` does not hold is left
// out, and is not turned into a delete.
JournalDelta make_delta(const EntryMap& entries, const KeySet& upserts, const KeySet& deletes) {
  JournalDelta d;
  d.upserts.reserve(upserts.size());
  for (const std::string& k : upserts)
    if (auto it = entries.find(k); it != entries.end()) d.upserts.emplace_back(k, it->second);
  d.deletes.assign(deletes.begin(), deletes.end());
  return d;
}

// Writes beside the target so that a later rename stays within one directory. The sync comes
// first, or a power cut after the rename could leave the final name on incomplete data. On success
// the caller owns the file at the returned path and must rename or remove it.
Result<std::filesystem::path> write_staged_file(const std::filesystem::path& target, std::string_view bytes) {
  auto temp = create_temp_sibling(target);
  if (!temp) return std::unexpected(temp.error());
  const char* step = "write";
  Status st = write_all(temp->handle.get(), bytes);
  if (st && !(st = sync_file(temp->handle.get()))) step = "sync";
  // Closing is checked as well, since an error from an earlier write may surface only here; it is
  // reported under the step "write".
  if (st) st = temp->handle.close();
  if (!st) {
    temp->handle = FileHandle();
    (void)remove_file_if_exists(temp->path);
    return fail(std::move(st).error().context(std::string("cannot ") + step + " " + display_path(target)));
  }
  return std::move(temp->path);
}

// The source is set to Noop so that its destructor removes nothing. A plain variant move would
// leave the old alternative in place, with a path in an unspecified state.
StagedCache::StagedCache(StagedCache&& other) noexcept
    : kind_(std::exchange(other.kind_, Noop{})), committed_(other.committed_) {}

StagedCache& StagedCache::operator=(StagedCache&& other) noexcept {
  if (this != &other) {
    // Removes the temporary file this object still owns before taking over the other's.
    discard();
    kind_ = std::exchange(other.kind_, Noop{});
    committed_ = other.committed_;
  }
  return *this;
}

StagedCache::~StagedCache() { discard(); }

// Does nothing after a commit, when the temporary file has already been renamed or removed. Ending
// as Noop makes a second call harmless.
void StagedCache::discard() {
  if (committed_) return;
  if (const auto* b = std::get_if<Base>(&kind_)) (void)remove_file_if_exists(b->tmp);
  if (const auto* j = std::get_if<Journal>(&kind_)) (void)remove_file_if_exists(j->tmp);
  kind_ = Noop{};
}

// Callable only on an rvalue because it uses the object up: after a failure the temporary file is
// gone, so a retry must stage again. For a Noop neither branch runs and the default status reports
// success.
Status StagedCache::commit() && {
  std::lock_guard lock(commit_lock());
  Status st;
  if (auto* b = std::get_if<Base>(&kind_)) st = commit_base(*b);
  if (auto* j = std::get_if<Journal>(&kind_)) st = commit_journal(*j);
  if (!st) {
    discard();
    return st;
  }
  committed_ = true;
  return {};
}

// Loads a cache, whoever wrote it, and saves its entries again as a complete new base. Returns the
// number of entries taken over.
Result<size_t> adopt_foreign_cache(const std::filesystem::path& base_path) {
  auto decoded = decode_cache_owned(base_path, WriterBuildId::current(), true);
  if (!decoded) return fail(std::string(label(decoded.error())));
  // An older generation would be re-parsed anyway.
  if (decoded->generation != CacheGeneration::Current) return fail("the cache is of an older generation");
  // Counted here because the next statement moves the entries away.
  const size_t adopted = decoded->entries.size();
  IngestCache cache = IngestCache::base(std::move(decoded->entries), CacheBacking{CacheBacking::Rewrite{}});
  if (auto st = cache.save(base_path); !st) return std::unexpected(st.error());
  return adopted;
}

}  // namespace quorl::ingest_cache

namespace quorl {

using namespace ingest_cache;

// Picks the cheapest form that will do: nothing, one appended frame, a new journal or a whole
// base. The live entries and the dirty and deleted sets are only read, so staging changes neither
// them nor the cursor.
Result<StagedCache> IngestCache::stage_save(const std::filesystem::path& base_path) const {
  if (write_blocked_) return fail("ingest cache is owned by another build; refusing write");
  // Unlike the refusal above, this is no error: save() reports success although nothing is
  // written.
  if (withhold_save_) return StagedCache(StagedCache::Noop{});
  const CacheBacking::Delta* delta = backing_.delta();
  if (!delta) return stage_base(entries_, base_path, std::nullopt);
  if (!base_matches(base_path, delta->instance, delta->witness))
    return fail("ingest cache base changed before staging delta");
  // Comes before the test for changes, so a base without an owner is rewritten even by a run that
  // changed nothing.
  if (needs_rewrap(delta->witness)) return stage_base(entries_, base_path, base_expectation(*delta));
  if (dirty_.empty() && deleted_.empty()) return StagedCache(StagedCache::Noop{});

  CursorState seen;
  bool compact = false;
  KeySet upserts;
  KeySet deletes;
  {
    // Held only for copying; encoding and writing run unlocked, which is why commit compares the
    // cursor with `seen` again.
    std::lock_guard lock(delta->cursor->lock);
    const JournalCursor& c = delta->cursor->cursor;
    seen = cursor_state(c);
    // A reset cursor needs no compaction, because its branch below starts a new journal anyway.
    compact = !c.reset && (c.observed_len >= JOURNAL_COMPACT_AT || c.frames >= JOURNAL_COMPACT_FRAMES);
    if (compact) {
      upserts = c.upserts;
      deletes = c.deletes;
    }
  }
  KeySet run_upserts;
  // A key both dirty and deleted counts as deleted, so the frame never carries it in both lists.
  for (const std::string& k : dirty_)
    if (!deleted_.contains(k)) run_upserts.insert(k);
  const KeySet& run_deletes = deleted_;

  StagedCache::Journal j{.tmp = {},
                         .base = base_path,
                         .journal = cache_journal_path(base_path),
                         .instance = delta->instance,
                         .witness = delta->witness,
                         .cursor = delta->cursor,
                         .expected = seen,
                         .next_sequence = 0,
                         .mode = JournalWrite::Append,
                         .upserts = {},
                         .deletes = {}};
  std::string bytes;
  if (seen.reset) {
    // A new journal starts at sequence 0, and its only frame takes it to 1.
    auto frame = encode_journal_frame(0, 1, make_delta(entries_, run_upserts, run_deletes));
    if (!frame) return std::unexpected(frame.error());
    bytes = encode_journal_header(delta->instance) + *frame;
    j.mode = JournalWrite::Replace;
    j.next_sequence = 1;
    j.upserts = std::move(run_upserts);
    j.deletes = run_deletes;
  } else if (compact) {
    // Joins the keys of the journal so far with this run's and encodes their current entries once:
    // a key upserted by three frames and again now takes up one record.
    merge_keys(upserts, deletes, run_upserts, run_deletes);
    BaseExpectation expected{delta->instance, delta->witness, delta->cursor, seen};
    // The estimate avoids encoding a frame that is clearly too large; the real size is tested
    // below, as the estimate may fall short of it. Either way the fallback is a full base.
    if (compact_size_bound(entries_, upserts, deletes) > JOURNAL_COMPACT_BUDGET)
      return stage_base(entries_, base_path, std::move(expected));
    auto frame = encode_journal_frame(0, 1, make_delta(entries_, upserts, deletes));
    if (!frame) return std::unexpected(frame.error());
    bytes = encode_journal_header(delta->instance) + *frame;
    if (bytes.size() > JOURNAL_COMPACT_BUDGET) return stage_base(entries_, base_path, std::move(expected));
    j.mode = JournalWrite::Replace;
    j.next_sequence = 1;
    j.upserts = std::move(upserts);
    j.deletes = std::move(deletes);
  } else {
    // One more would wrap to 0, the number that stands for a journal without frames.
    if (seen.sequence == UINT64_MAX) return fail("ingest cache journal sequence overflow");
    auto frame = encode_journal_frame(seen.sequence, seen.sequence + 1, make_delta(entries_, run_upserts, run_deletes));
    if (!frame) return std::unexpected(frame.error());
    // Only the frame, since the journal being extended has its header: at sequence 4 it records
    // the step from 4 to 5.
    bytes = std::move(*frame);
    j.mode = JournalWrite::Append;
    j.next_sequence = seen.sequence + 1;
    j.upserts = std::move(run_upserts);
    j.deletes = run_deletes;
  }
  auto tmp = write_staged_file(j.journal, bytes);
  if (!tmp) return std::unexpected(tmp.error());
  // Once moved into the result, the temporary file is removed by StagedCache if it is never
  // committed.
  j.tmp = std::move(*tmp);
  return StagedCache(std::move(j));
}

Status IngestCache::save(const std::filesystem::path& base_path) const {
  auto staged = stage_save(base_path);
  if (!staged) return std::unexpected(staged.error());
  return std::move(*staged).commit();
}

}  // namespace quorl
