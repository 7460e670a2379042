/*
 * Checks the rules that decide whether an existing search database may be adopted. Two small tests
 * cover SQL normalisation and the fts_text rule on plain values; the others build real databases,
 * damage them with SQL and run the full and the retained verification. Results are folded into
 * short strings, where an empty one means success, "R: " asks for a rebuild and "D: " covers the
 * remaining error kind, so a table row can hold both expectations side by side.
 */
#include "ownership/search_schema.h"

#include <gtest/gtest.h>

#include "ownership/ownership_fixture.h"

namespace quorl::ownership {
namespace {

using namespace testing;
using Kind = AdoptionError::Kind;

// Without the create flag a missing database is an error instead of a new empty file, and the
// no-follow flag refuses a symbolic link.
SqliteConnection open_rw(const std::filesystem::path& db) {
  auto c = SqliteConnection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, 0);
  EXPECT_TRUE(c) << c.error().message;
  return std::move(*c);
}

// "" for success, else the kind's letter and the message without its prefix.
std::string outcome(const std::expected<void, AdoptionError>& r) {
  if (r) return "";
  std::string m = r.error().message;
  // Dropping the common prefix lets the table hold just the reason. A message without the prefix
  // is kept whole.
  if (m.starts_with(ADOPTION_DECLINED)) m.erase(0, ADOPTION_DECLINED.size());
  return (r.error().kind == Kind::Rebuild ? "R: " : "D: ") + m;
}

TEST(NormalizeSchemaSql, IgnoresLayoutAndAsciiCaseOnly) {
  // The two texts differ in tab, newline, carriage return, form feed, spaces and letter case, and
  // must still normalise to the same string.
  EXPECT_EQ(normalize_schema_sql("CREATE TABLE t(\n\ta TEXT ,\r\fb)"), normalize_schema_sql("create table T(a text,b)"));
  // Quote characters carry meaning in SQL, so they have to survive normalisation.
  EXPECT_NE(normalize_schema_sql("CREATE TABLE t(a \"x\")"), normalize_schema_sql("CREATE TABLE t(a 'x')"));
  EXPECT_NE(normalize_schema_sql("\xC4\xB0"), normalize_schema_sql("\xC4\xB1"));  // non-ASCII case stays
  EXPECT_EQ(normalize_schema_sql("a\vb"), "a\vb");                               // vertical tab is kept
}

TEST(FtsTextRule, SpacesStandInForNulBytesOnly) {
  using std::nullopt;
  using namespace std::string_view_literals;
  EXPECT_TRUE(fts_text_is_valid(nullopt, nullopt));
  EXPECT_TRUE(fts_text_is_valid("plain"sv, nullopt));
  // A text without NUL bytes needs no copy, so fts_text has to be absent; even an identical copy
  // is invalid.
  EXPECT_FALSE(fts_text_is_valid("plain"sv, "plain"sv));  // equal is still not NULL
  // The sv suffix keeps the length of the literal. Built from a plain pointer, the view would end
  // at the NUL and hold just "a".
  EXPECT_TRUE(fts_text_is_valid("a\0b"sv, "a b"sv));
  EXPECT_FALSE(fts_text_is_valid("a\0b"sv, nullopt));
  EXPECT_FALSE(fts_text_is_valid("a\0b"sv, "a_b"sv));
  // The copy must match in length as well: three bytes of text against four here.
  EXPECT_FALSE(fts_text_is_valid("a\0b"sv, "a b "sv));
  EXPECT_FALSE(fts_text_is_valid(nullopt, ""sv));
}

TEST(SearchSchemaVerification, FullAndRetainedChecksOverFixtureDatabases) {
  struct Case {
    const char* name;
    std::string edit;
    std::string full;      // outcome of the full verification
    std::string retained;  // outcome of the retained one
  };
  // Recreates session_family without its side column and without the index. The retained check
  // accepts this shape under version 14, but not under version 15.
  const std::string legacy_family =
      "DROP INDEX session_family_root; DROP TABLE session_family;"
      "CREATE TABLE session_family(session TEXT PRIMARY KEY, root TEXT NOT NULL) WITHOUT ROWID;";
  // The trigger bypassed: a row the index does not hold.
  const std::string unindexed_row =
      "DROP TRIGGER msgs_ai; INSERT INTO msgs(session, who, text) VALUES('s3', 'user', 'hidden');"
      "CREATE TRIGGER msgs_ai AFTER INSERT ON msgs BEGIN INSERT INTO msgs_fts(rowid, text) VALUES (new.id, "
      "coalesce(new.fts_text, new.text)); END;";
  // Retained verification is the looser one: it lets an odd trigger marker, an extra trigger and
  // changed or missing indexes pass. It still insists on a known version, a stamp, a matching
  // session_family, valid fts_text and an index in step with its content. Stored numbers are
  // compared as text, so ' 15' and '04' fail. In the row with two schema rows, meta is rebuilt
  // without its primary key, since the key would refuse the duplicate. The unindexed row puts its
  // trigger back, so the inventory looks right and the integrity check has to find the damage.
  const std::vector<Case> cases = {
      {"current", "", "", ""},
      {"previous version with the older session_family",
       "UPDATE meta SET value='14' WHERE key='schema';" + legacy_family, "R: search schema is not 15", ""},
      {"older session_family under the current version", legacy_family,
       "R: table session_family does not match schema 15", "R: table session_family does not match schema 15"},
      {"unknown version", "UPDATE meta SET value=' 15' WHERE key='schema';", "R: search schema is not 15",
       "R: search schema is not 15"},
      {"no schema row", "DELETE FROM meta WHERE key='schema';", "R: search schema is not 15",
       "R: search schema is not 15"},
      {"empty stamp", "UPDATE meta SET value='' WHERE key='stamp';", "R: search generation stamp is missing",
       "R: search generation stamp is missing"},
      {"trigger marker with a leading zero", "UPDATE meta SET value='04' WHERE key='fts_triggers';",
       "R: FTS trigger schema is not 4", ""},
      {"two schema rows", "CREATE TABLE m2 AS SELECT * FROM meta; DROP TABLE meta; CREATE TABLE meta(key TEXT, value "
                          "TEXT); INSERT INTO meta SELECT * FROM m2; INSERT INTO meta VALUES('schema','15');",
       "R: multiple schema rows", "R: multiple schema rows"},
      {"an eighth trigger", "CREATE TRIGGER zz AFTER INSERT ON msgs BEGIN SELECT 1; END;",
       "R: trigger inventory does not match schema 15", ""},
      {"a changed index", "DROP INDEX msgs_who_ts; CREATE INDEX msgs_who_ts ON msgs(who, ts);",
       "R: index msgs_who_ts does not match schema 15", ""},
      {"a missing index", "DROP INDEX msgs_session;",
       "R: search schema inventory failed: Query returned no rows", ""},
      {"a changed constant", "DROP INDEX session_family_root; DROP TABLE session_family;"
                             "CREATE TABLE session_family(session TEXT PRIMARY KEY, root TEXT NOT NULL, side INTEGER "
                             "NOT NULL CHECK(side IN (0, 1, 2))) WITHOUT ROWID;"
                             "CREATE INDEX session_family_root ON session_family(root);",
       "R: table session_family does not match schema 15", "R: table session_family does not match schema 15"},
      {"NUL in text without fts_text",
       "INSERT INTO msgs(id, session, who, text) VALUES(40, 's4', 'user', CAST(x'61006200' AS TEXT));",
       "R: msgs.fts_text is invalid for row 40", "R: msgs.fts_text is invalid for row 40"},
      {"NUL in text with its spaced copy",
       "INSERT INTO msgs(id, session, who, text, fts_text) VALUES(41, 's4', 'user', CAST(x'610062' AS TEXT), 'a b');",
       "", ""},
      {"fts_text equal to a text without NUL", "UPDATE msgs SET fts_text = text WHERE id = 1;",
       "R: msgs.fts_text is invalid for row 1", "R: msgs.fts_text is invalid for row 1"},
      {"index out of step with its content", unindexed_row,
       "R: trigram FTS integrity failed: database disk image is malformed",
       "R: trigram FTS integrity failed: database disk image is malformed"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto db = dir / "corpus.db";
    // The database belongs to another build, yet the unedited case passes both checks: ownership
    // is not part of schema verification.
    make_search_db(db, OTHER, c.edit);
    SqliteConnection conn = open_rw(db);
    // Both checks use one connection, the full one first, so it must leave the connection usable
    // even after it has failed.
    EXPECT_EQ(outcome(verify_search_schema(conn, false)), c.full) << c.name;
    EXPECT_EQ(outcome(verify_search_schema(conn, true)), c.retained) << c.name;
  }
}

TEST(SearchSchemaVerification, AMissingMsgsColumnAndALockedDatabase) {
  TempDir dir;
  const auto db = dir / "corpus.db";
  make_search_db(db, OTHER);
  {
    // Renaming a column rewrites every statement that names it, so only the
    // column check can tell.
    sql(db, "PRAGMA legacy_alter_table=ON; ALTER TABLE msgs RENAME COLUMN concept TO idea;");
    SqliteConnection conn = open_rw(db);
    const std::string full = outcome(verify_search_schema(conn, false));
    // Just the kind is checked here, because the rest of the message is not part of what this test
    // fixes.
    EXPECT_TRUE(full.starts_with("R: ")) << full;
  }
  TempDir dir2;
  const auto locked = dir2 / "corpus.db";
  make_search_db(locked, OTHER);
  SqliteConnection writer = open_rw(locked);
  // The transaction stays open on purpose, so its lock is still held while the second connection
  // tries to verify.
  ASSERT_TRUE(writer.execute("BEGIN EXCLUSIVE; UPDATE meta SET value='x' WHERE key='stamp';"));
  SqliteConnection conn = open_rw(locked);
  const std::string busy = outcome(verify_search_schema(conn, false));
  // A lock says nothing about the schema. Reporting it as a rebuild would treat a busy database as
  // a bad one.
  EXPECT_TRUE(busy.starts_with("D: ")) << busy;
}

}  // namespace
}  // namespace quorl::ownership
