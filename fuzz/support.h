#pragma once
// What the fuzz targets share: the failure report, a scratch directory of
// the process for readers that take paths, splitting one input into the
// files or rows a reader needs, and fuzzed tables in an in-memory SQLite
// database for the adapters that read SQLite stores.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"
#include "sqlite.h"

namespace quorl::fuzz {

// Prints what broke with the input and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(std::string_view target, std::string_view what, std::string_view input);

// A directory of this process (under /dev/shm when it exists, else TMPDIR or
// /tmp), removed at exit. Targets write their inputs below it.
const std::filesystem::path& scratch();

// An empty directory `name` below the scratch directory, emptied first.
std::filesystem::path fresh_dir(std::string_view name);

// Writes `bytes` to `path`, creating its parent directories.
void put_file(const std::filesystem::path& path, std::string_view bytes);

// The input cut at NUL bytes into at most `parts` pieces (the last keeps any
// further NUL): the files of text formats, where a NUL is of little use.
std::vector<std::string_view> split_nul(std::string_view input, size_t parts);

// One piece of a binary input: a u32 little-endian length, then that many
// bytes (fewer at the end of the input), taken off the front of `input`.
std::string_view take_sized(std::string_view& input);

// The gzip form of `bytes`.
std::string gzip(std::string_view bytes);

// Fuzzed rows: rows end at 0x1E, fields at 0x1F. The first field of a row
// names its table by one letter. A value field's first byte gives its SQLite
// type: 'n' NULL, 'i' an integer (decimal, saturated), 'r' a real, 'b' a
// blob and 't' text of the bytes after it; any other first byte makes the
// whole field text.
struct TableSpec {
  char letter;
  const char* name;
  std::vector<const char*> columns;
  bool always = true;  // created even without a row
};

// Creates the tables (those not `always` only when a row names them) and
// inserts the rows; missing fields are NULL, extra ones dropped, rows of no
// table passed over.
void load_rows(const SqliteConnection& db, std::string_view input, const std::vector<TableSpec>& specs);

// A fresh in-memory database.
SqliteConnection memory_db();

// The rows of the tables of `specs` that `db` holds, in the form
// `load_rows` reads (values holding 0x1E or 0x1F are cut there).
std::string dump_rows(const SqliteConnection& db, const std::vector<TableSpec>& specs);

// Every text of the messages and events is valid UTF-8, as the row files and
// the events store need.
void check_rows(std::string_view target, const std::vector<Message>& messages, const std::vector<Event>& events,
                std::string_view input);

}  // namespace quorl::fuzz
