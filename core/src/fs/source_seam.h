#pragma once
// A source file that moves while it is opened, for tests of the engine as a
// process. A writer that renames a new copy over a transcript, or puts a
// link, a directory or a pipe in its place for a moment, meets a read between
// its stat and its open only when the machine's timing says so; this seam
// makes that moment come at a chosen read, with a real replacement, so that
// every check of the read (the identity compared before and after the open,
// the attempts made again, the verdict on a source that keeps moving) runs as
// it would beside such a writer.
//
// Only test builds (QUORL_TESTS) have it; elsewhere the calls do nothing.
// QUORL_TEST_MOVING_FILES holds lines "{n} {form} {path}": from the n-th
// look at that file in the process on (a read of fs/source_text.h, or the
// hash an observation takes of a whole-store agent's file: each a call of
// `look_settled`, fs/moving_sources.h; 1 is every look), each attempt of the
// look finds, between its stat and its open, `form` in the file's place:
// `rename` an identical copy renamed over it (same bytes, mode and
// modification time, a new inode), `link` a symbolic link, `directory` an
// empty directory, `fifo` a named pipe. Right after the open the file is put
// back as it was (same bytes, mode and modification time, a new inode), so
// that the home's bytes and times are unchanged after the run. A line
// "{n}/{k} {form} {path}" replaces it only in the first k attempts of each
// such look: a writer that is done before the look gives up.

#include <filesystem>

namespace quorl {

// Counts one look at the file at `path`, and one attempt of it.
void note_source_read(const std::filesystem::path& path);
void note_source_attempt(const std::filesystem::path& path);
// Between an attempt's stat and its open: the form in the file's place, when
// the file moves in this attempt.
void move_source_before_open(const std::filesystem::path& path);
// Right after the open: the file back in its place, when it was moved.
void settle_source_after_open(const std::filesystem::path& path);

}  // namespace quorl
