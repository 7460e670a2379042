/*
 * Gives the fuzz targets their surroundings: files below a per-process directory, pieces cut from
 * one input, gzip bytes, and SQLite tables filled from fuzzed rows. The first call of scratch
 * makes the directory and registers its removal, so fresh_dir needs no set-up before it. load_rows
 * cuts the input into views and has bind_field turn each into a typed value; dump_rows writes the
 * same tags and separators back, so a change to that form must be made in both. A set-up step that
 * fails aborts the process.
 */
#include "support.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text.h"

namespace quorl::fuzz {

// Views need not end in NUL, hence the explicit lengths. Only the size of the input is printed,
// not its bytes. std::abort runs no atexit handlers, so the scratch directory stays on disk after
// a failure.
void fail(std::string_view target, std::string_view what, std::string_view input) {
  std::fprintf(stderr, "quorl_fuzz %.*s: %.*s\ninput (%zu bytes)\n", int(target.size()), target.data(),
               int(what.size()), what.data(), input.size());
  std::abort();
}

namespace {

void remove_scratch() {
  std::error_code ec;
  std::filesystem::remove_all(scratch(), ec);
}

}  // namespace

const std::filesystem::path& scratch() {
  // Never destroyed: the removal at exit runs after the destructors of the
  // statics made later, this one among them.
  static const std::filesystem::path& dir = *new std::filesystem::path([] {
    std::error_code ec;
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. With the error_code overload a failing check reads as false
    // instead of throwing.
    std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
    std::string tmpl = base + "/quorl-fuzz-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl must be writable, and its changed
    // content is the path returned below.
    if (!::mkdtemp(tmpl.data())) {
      std::perror("quorl_fuzz: mkdtemp");
      std::abort();
    }
    // Registered once per process, since this lambda initialises a static; at exit the handler
    // calls scratch() again and gets the finished path.
    std::atexit(remove_scratch);
    return std::filesystem::path(tmpl);
  }());
  return dir;
}

// A second call with the same name wipes what was written after the first, so directories needed
// at the same time take different names.
std::filesystem::path fresh_dir(std::string_view name) {
  std::filesystem::path dir = scratch() / name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "quorl_fuzz: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    std::abort();
  }
  return dir;
}

void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  // An error here is passed over: if the parent is still lacking, the open below fails and reports
  // it.
  std::filesystem::create_directories(path.parent_path(), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "quorl_fuzz: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    std::abort();
  }
  for (size_t at = 0; at < bytes.size();) {
    // write may take fewer bytes than asked, so the loop resumes at `at`; a call interrupted by a
    // signal is repeated.
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "quorl_fuzz: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      std::abort();
    }
    at += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::vector<std::string_view> split_nul(std::string_view input, size_t parts) {
  std::vector<std::string_view> out;
  // The + 1 stands on this side so that parts 0 cannot wrap around; 0 and 1 both give the whole
  // input as one piece. With parts 2, "a\0b\0c" gives "a" and "b\0c". Too few NULs give fewer
  // pieces, so callers must look at the size.
  while (out.size() + 1 < parts) {
    size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  out.push_back(input);
  return out;
}

std::string_view take_sized(std::string_view& input) {
  uint32_t n = 0;
  std::memcpy(&n, input.data(), std::min<size_t>(4, input.size()));
  input.remove_prefix(std::min<size_t>(4, input.size()));
  // The length may exceed what is left: 03 00 00 00 'a' 'b' asks for 3 bytes and gets "ab". The
  // input then advances by the size of the piece, since advancing by n would run past the end.
  std::string_view piece = input.substr(0, n);
  input.remove_prefix(piece.size());
  return piece;
}

std::string gzip(std::string_view bytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // deflateBound needs the initialised stream. A buffer of that size lets the single Z_FINISH call
  // complete, so no output loop is needed; the unused tail is cut off by total_out.
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// SQLite gives every :memory: connection its own database, so calls share no tables, and the data
// goes when the connection closes.
SqliteConnection memory_db() {
  auto db = SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) {
    std::fprintf(stderr, "quorl_fuzz: cannot open an in-memory database: %s\n", db.error().message.c_str());
    std::abort();
  }
  return std::move(*db);
}

namespace {

void must(const SqliteStatus& st, std::string_view what) {
  if (st) return;
  std::fprintf(stderr, "quorl_fuzz: %.*s: %s\n", int(what.size()), what.data(), st.error().message.c_str());
  std::abort();
}

// An empty field becomes empty text, not NULL. An untagged field keeps its first byte: "hello" is
// stored whole, while "text" reads as tag 't' and is stored as "ext".
void bind_field(SqliteStatement& stmt, int index, std::string_view field) {
  const char tag = field.empty() ? 't' : field[0];
  std::string_view rest = field.empty() ? field : field.substr(1);
  switch (tag) {
    case 'n': must(stmt.bind_null(index), "bind"); return;
    case 'i': {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
      // On overflow from_chars leaves v at 0, so the sign picks the limit. Without any digits v
      // also stays 0, and "12ab" gives 12.
      if (ec == std::errc::result_out_of_range) v = !rest.empty() && rest[0] == '-' ? INT64_MIN : INT64_MAX;
      (void)end;
      must(stmt.bind_int64(index, v), "bind");
      return;
    }
    case 'r': {
      // strtod needs a terminated string, which a view into the input is not.
      std::string text(rest);
      must(stmt.bind_double(index, std::strtod(text.c_str(), nullptr)), "bind");
      return;
    }
    case 'b': must(stmt.bind_blob(index, rest), "bind"); return;
    case 't': must(stmt.bind_text(index, rest), "bind"); return;
    default: must(stmt.bind_text(index, field), "bind"); return;
  }
}

}  // namespace

void load_rows(const SqliteConnection& db, std::string_view input, const std::vector<TableSpec>& specs) {
  std::vector<std::vector<std::string_view>> rows;
  for (std::string_view rest = input; !rest.empty();) {
    size_t end = rest.find('\x1e');
    std::string_view row = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::vector<std::string_view> fields;
    // Pushes before testing for the end, so even an empty row has one field and row[0] below is
    // valid.
    for (;;) {
      size_t cut = row.find('\x1f');
      fields.push_back(row.substr(0, cut));
      if (cut == std::string_view::npos) break;
      row.remove_prefix(cut + 1);
    }
    rows.push_back(std::move(fields));
  }
  for (const TableSpec& spec : specs) {
    bool named = spec.always;
    for (const auto& row : rows) named = named || row[0] == std::string_view(&spec.letter, 1);
    if (!named) continue;
    std::string create = std::string("CREATE TABLE ") + spec.name + "(";
    std::string insert = std::string("INSERT INTO ") + spec.name + " VALUES(";
    for (size_t i = 0; i < spec.columns.size(); ++i) {
      create += (i ? ", " : "") + std::string(spec.columns[i]);
      insert += i ? ", ?" : "?";
    }
    create += ")";
    insert += ")";
    must(db.execute(create.c_str()), create);
    auto stmt = db.prepare(insert);
    if (!stmt) must(std::unexpected(stmt.error()), insert);
    for (const auto& row : rows) {
      if (row[0] != std::string_view(&spec.letter, 1)) continue;
      for (size_t i = 0; i < spec.columns.size(); ++i) {
        // Field 0 is the table letter, so column i comes from field i + 1, and SQLite parameters
        // also count from 1. With three columns, the fields a, i5, tx bind 5, "x" and NULL.
        if (i + 1 < row.size()) {
          bind_field(*stmt, static_cast<int>(i + 1), row[i + 1]);
        } else {
          // Bindings survive a reset, so without this a short row would repeat values of the row
          // before it.
          must(stmt->bind_null(static_cast<int>(i + 1)), "bind");
        }
      }
      auto done = stmt->step();
      if (!done) must(std::unexpected(done.error()), insert);
      must(stmt->reset(), "reset");
    }
  }
}

std::string dump_rows(const SqliteConnection& db, const std::vector<TableSpec>& specs) {
  std::string out;
  for (const TableSpec& spec : specs) {
    std::string select = "SELECT ";
    // The column strings enter the SELECT as they stand, so each must also be valid as an
    // expression there.
    for (size_t i = 0; i < spec.columns.size(); ++i) select += (i ? ", " : "") + std::string(spec.columns[i]);
    select += std::string(" FROM ") + spec.name;
    auto stmt = db.prepare(select);
    // A table that load_rows did not create fails to prepare and is skipped.
    if (!stmt) continue;
    for (;;) {
      auto step = stmt->step();
      if (!step || !*step) break;
      if (!out.empty()) out += '\x1e';
      out += spec.letter;
      for (int i = 0; i < stmt->column_count(); ++i) {
        out += '\x1f';
        std::string_view value;
        // The `continue` cases go to the next column, as their output holds no separator; blobs
        // and text leave by `break` to be cut below. A row of 5, NULL and "x" in table a gives the
        // fields a, i5, n, tx.
        switch (stmt->column_type(i)) {
          case SQLITE_NULL: out += 'n'; continue;
          case SQLITE_INTEGER: out += 'i' + std::to_string(stmt->column_int64(i)); continue;
          case SQLITE_FLOAT: out += 'r' + std::to_string(stmt->column_double(i)); continue;
          case SQLITE_BLOB: out += 'b'; value = stmt->column_blob(i); break;
          default: out += 't'; value = stmt->column_text(i); break;
        }
        out += value.substr(0, value.find_first_of("\x1e\x1f"));
      }
    }
  }
  return out;
}

void check_rows(std::string_view target, const std::vector<Message>& messages, const std::vector<Event>& events,
                std::string_view input) {
  // fail does not return, so the first bad text ends the run and is the one reported.
  auto check = [&](std::string_view what, std::string_view s) {
    if (!is_valid_utf8(s)) fail(target, std::string(what) + " holds invalid UTF-8", input);
  };
  for (const Message& m : messages) {
    check("a message's project", m.project);
    check("a message's session", m.session);
    check("a message's text", m.text);
    check("a message's who", m.who);
    check("a message's model", m.model);
    check("a message's model source", m.model_source);
    check("a message's reply", m.reply);
    check("a message's parent", m.parent);
  }
  for (const Event& e : events) {
    check("an event's session", e.session);
    check("an event's name", e.name);
    check("an event's input", e.input);
    check("an event's output", e.output);
    check("an event's call id", e.call_id);
    check("an event's child session", e.child_session);
  }
}

}  // namespace quorl::fuzz
