/*
 * Pins the audit functions to exact texts and digests: reduced health issues, stat keys and
 * identities, the projection of an encoded snapshot, the sealed boundary document and its size
 * limit. The helpers rebuild expected digests from a tag and length-prefixed bytes, so they do not
 * lean on the functions they check. The projection test reads back a snapshot it has just encoded,
 * while the boundary test fills in its projection by hand, which keeps a failure in one stage out
 * of the other.
 */
#include "ingest/stores/audit.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "digest.h"
#include "ingest/stores/documents.h"
#include "ingest/source_health.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;

// Least significant byte first whatever the host's byte order, and eight bytes for every value: 10
// gives 0x0a and seven zero bytes.
std::string le64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// Adding '\0' as a char puts the NUL into the hashed bytes; inside the literal it would end the
// string there. EXPECT is used because ASSERT cannot leave a function that returns a value.
std::string expected_identity(const SourceFile& f) {
  std::string record;
  EXPECT_TRUE(serialize_source_file(record, f));
  return sha256_hex(std::string("quorl-source-audit-identity-v1") + '\0' + le64(record.size()) + record);
}

// Both parts carry their length, so moving bytes across the border changes the digest: "ab" with
// "c" and "a" with "bc" would otherwise hash alike.
std::string expected_boundary(std::string_view snapshot, std::string_view health_text) {
  return sha256_hex(std::string("quorl-store-audit-boundary-v1") + '\0' + le64(snapshot.size()) +
                    std::string(snapshot) + le64(health_text.size()) + std::string(health_text));
}

// Kind comes before path here, while SourceIssue initializers put path before kind. All are
// strings, so a swapped pair still compiles.
json::Value issue(std::string_view agent, std::string_view kind, std::string_view path, std::string_view reason) {
  return source_issue_json(agent, kind, path, reason);
}

std::string dump_all(const std::vector<json::Value>& values) {
  json::Value::Array array(values.begin(), values.end());
  return json::Value(std::move(array)).dump();
}

SourceFile file(std::string agent, fs::path path, uint64_t len, uint64_t sec, uint32_t nsec, uint64_t token) {
  return SourceFile{std::move(agent), std::move(path), len, sec, nsec, ChangeToken::from_metadata(token), {}};
}

// Six loaded entries shrink to four. Without its member `extra` the first codex entry equals the
// second, the two claude entries are equal already, and the malformed ones become issues of agent
// "all", which selecting codex keeps.
TEST(StoreAudit, HealthIssuesAreReducedSortedAndSelected) {
  json::Value extra = issue("codex", "k", "p", "r");
  extra["extra"] = 1;
  json::Value numeric_kind = issue("claude", "k", "p", "r");
  numeric_kind["kind"] = 7;
  const std::vector<json::Value> loaded = {extra,        json::Value("just text"),      issue("claude", "k", "p", "r"),
                                           numeric_kind, issue("codex", "k", "p", "r"), issue("claude", "k", "p", "r")};
  const std::string invalid =
      R"({"agent":"all","kind":"health-record-unreadable","path":"/d/.source-health.json","reason":"source health record has an invalid issue entry"})";
  const std::string non_object =
      R"({"agent":"all","kind":"health-record-unreadable","path":"/d/.source-health.json","reason":"source health record has a non-object issue"})";
  EXPECT_EQ(
      dump_all(audit_health_issues(loaded, "/d/.source-health.json", "all")),
      "[" + non_object + "," + invalid +
          R"(,{"agent":"claude","kind":"k","path":"p","reason":"r"},{"agent":"codex","kind":"k","path":"p","reason":"r"}])");
  EXPECT_EQ(dump_all(audit_health_issues(loaded, "/d/.source-health.json", "codex")),
            "[" + non_object + "," + invalid + R"(,{"agent":"codex","kind":"k","path":"p","reason":"r"}])");
  EXPECT_EQ(dump_all(audit_health_issues({}, "", "codex")), "[]");
}

// The key holds milliseconds and length: 1700000000 s and 123456789 ns give 1700000000123, the
// remaining nanoseconds cut off. A change of token alone leaves the key as it is but changes the
// identity.
TEST(StoreAudit, StatKeyAndIdentityFollowTheRecord) {
  const SourceFile base = file("claude", "/h/s.jsonl", 10, 1700000000, 123456789, 42);
  const SourceFile touched = file("claude", "/h/s.jsonl", 10, 1700000001, 123456789, 42);
  const SourceFile retokened = file("claude", "/h/s.jsonl", 10, 1700000000, 123456789, 43);
  EXPECT_EQ(audit_stat_key(base), "s:1700000000123:10");
  EXPECT_EQ(audit_stat_key(touched), "s:1700000001123:10");
  EXPECT_EQ(audit_stat_key(retokened), audit_stat_key(base));
  for (const SourceFile& f : {base, touched, retokened}) {
    auto identity = source_audit_identity(f);
    ASSERT_TRUE(identity);
    EXPECT_EQ(to_hex(*identity), expected_identity(f)) << audit_stat_key(f);
  }
  EXPECT_NE(*source_audit_identity(base), *source_audit_identity(retokened));

  // Two ways past 64 bits, both held at the maximum. (max / 1000 + 1) * 1000 is too large by
  // itself; max / 1000 * 1000 ends in 551000 and fits, but the 999 ms from the nanoseconds carry
  // it past the final 551615.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(audit_stat_key(file("a", "/p", 1, max / 1000 + 1, 0, 0)), "s:18446744073709551615:1");
  EXPECT_EQ(audit_stat_key(file("a", "/p", 1, max / 1000, 999999999, 0)), "s:18446744073709551615:1");
  EXPECT_FALSE(source_audit_identity(file("a", "/p\xff", 1, 0, 0, 0)));
}

TEST(StoreAudit, ProjectionKeepsContentInCanonicalOrder) {
  SourceSnapshot snapshot;
  snapshot.label = "audit:all";
  // The two paths sort differently as bytes and as components: '-' comes before '/' in ASCII, yet
  // the component "a" comes before "a-b.jsonl". The projection is expected in component order.
  const SourceFile dashed = file("claude", "/x/a-b.jsonl", 1, 1, 0, 1);
  const SourceFile nested = file("claude", "/x/a/b.jsonl", 2, 2, 0, 2);
  snapshot.adapters.push_back({"claude",
                               {dashed, nested, nested, file("claude", "/x/notes.txt", 3, 3, 0, 3)},
                               {},
                               {{"claude", "/x/l", "unsupported-link", "symlink sources are not followed"}},
                               false});
  snapshot.adapters.push_back(
      {"zeta", {file("zeta", "/z/f.jsonl", 1, 1, 0, 1)}, {{"b", "t2"}, {"a", "t1"}, {"a", "t1"}}, {}, true});
  snapshot.complete = false;
  auto bytes = encode_source_snapshot(snapshot);
  ASSERT_TRUE(bytes);

  auto projection = audit_projection(*bytes);
  ASSERT_TRUE(projection) << projection.error().to_string();
  // Five files go in. The repeated one counts once, and notes.txt and the file of the unregistered
  // zeta are left out, though zeta's tokens stay.
  ASSERT_EQ(projection->files.size(), 2u);
  EXPECT_EQ(projection->files[0].path, "/x/a/b.jsonl");
  EXPECT_EQ(projection->files[0].stat_key, "s:2000:2");
  EXPECT_EQ(to_hex(projection->files[0].identity), expected_identity(nested));
  EXPECT_EQ(projection->files[1].path, "/x/a-b.jsonl");
  EXPECT_EQ(projection->tokens, (std::vector<AuditTokenRecord>{{"zeta", "a", "t1"}, {"zeta", "b", "t2"}}));
  EXPECT_EQ(projection->issues,
            (std::vector<SourceIssue>{{"claude", "/x/l", "unsupported-link", "symlink sources are not followed"},
                                      {"zeta", "<registry>", "adapter-unregistered",
                                       "audit snapshot names an adapter outside the current registry"}}));
  EXPECT_FALSE(projection->complete);

  // A complete snapshot of registered adapters gives a complete projection.
  SourceSnapshot clean;
  clean.label = "audit:claude";
  clean.adapters.push_back({"claude", {nested}, {}, {}, true});
  auto clean_projection = audit_projection(*encode_source_snapshot(clean));
  ASSERT_TRUE(clean_projection);
  EXPECT_TRUE(clean_projection->complete);
}

TEST(StoreAudit, ProjectionRefusesWhatIsNoAuditSnapshot) {
  SourceSnapshot plain;
  plain.label = "all";
  SourceSnapshot old;
  old.label = "audit:all";
  // Version 10 bytes still decode: the expected message is the one for a wrong kind of snapshot,
  // not the one for undecodable bytes.
  old.format_version = 10;
  struct Case {
    std::string bytes;
    std::string error;
  };
  for (const Case& c : {Case{"xx", "current source snapshot could not be decoded"},
                        Case{*encode_source_snapshot(plain), "source snapshot is not an audit projection"},
                        Case{*encode_source_snapshot(old), "source snapshot is not an audit projection"}}) {
    auto projection = audit_projection(c.bytes);
    ASSERT_FALSE(projection);
    EXPECT_EQ(projection.error().to_string(), c.error);
  }
}

TEST(StoreAudit, BoundaryDocumentSealsSnapshotAndHealth) {
  const std::string snapshot = "snapshot bytes";
  Sha256Digest id{};
  id[0] = 0xab;
  // The last file's path is not valid UTF-8, so it is expected to leave "paths" and come back as
  // an issue whose placeholder ends in 3, its zero-based position.
  auto projection = [&] {
    AuditProjection p;
    p.files = {{"claude", "/h/a.jsonl", "s:1:1", id},
               {"claude", "/h/b.jsonl", "s:2:2", id},
               {"codex", "/h/c.jsonl", "s:3:3", id},
               {"codex", "/h/\xff.jsonl", "s:4:4", id}};
    // The explicit length is needed because the id holds NUL bytes; without it the constructor
    // would stop at the first one and give an empty id.
    p.tokens = {{"crush", std::string("\0crush\0s", 8), "tok"}};
    p.issues = {{"claude", "/h/l", "unsupported-link", "symlink sources are not followed"}};
    p.complete = false;
    return p;
  };
  const std::string id_hex = "ab" + std::string(62, '0');
  const std::string files =
      R"("paths":[{"identity_sha256":")" + id_hex + R"(","name":"claude","path":"/h/a.jsonl","stat_key":"s:1:1"},)" +
      R"({"identity_sha256":")" + id_hex + R"(","name":"claude","path":"/h/b.jsonl","stat_key":"s:2:2"},)" +
      R"({"identity_sha256":")" + id_hex + R"(","name":"codex","path":"/h/c.jsonl","stat_key":"s:3:3"}],)";
  const std::string tail = R"("schema":"quorl.store-audit","selection":"SEL","snapshot_sha256":")" +
                           sha256_hex(snapshot) +
                           R"(","tokens":[{"id":"\u0000crush\u0000s","key":"tok","name":"crush"}],"version":1})";
  const std::string walk_issues =
      R"({"agent":"claude","kind":"unsupported-link","path":"/h/l","reason":"symlink sources are not followed"},)"
      R"({"agent":"codex","kind":"path-unrepresentable","path":"<unrepresentable-source-path:3>","reason":"content path is not valid Unicode; its exact native identity remains in the boundary digest"})";
  // Replaces the first "SEL" only; the lower-case member name "selection" before it does not
  // match.
  auto with_selection = [](std::string text, std::string_view selection) {
    text.replace(text.find("SEL"), 3, selection);
    return text;
  };

  // No health issue: the health text is the two bytes "[]".
  auto bare = store_audit_boundary(snapshot, "all", projection(), {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->dump(), R"({"boundary_sha256":")" + expected_boundary(snapshot, "[]") +
                              R"(","complete":false,"issues":[)" + walk_issues + "]," + files +
                              with_selection(tail, "all"));

  // Health issues of other agents drop out; the rest are sorted into the issues.
  const json::Value all = issue("all", "health-record-unreadable", "/d", "bad");
  const json::Value codex = issue("codex", "io-error", "/h/c.jsonl", "broken");
  const json::Value claude = issue("claude", "io-error", "/h/a.jsonl", "broken");
  auto selected = store_audit_boundary(snapshot, "codex", projection(), {codex, claude, all, codex});
  ASSERT_TRUE(selected);
  // The digest covers the health issues left after selection, sorted and without the repeat, not
  // the list as passed in.
  const std::string health_text = "[" + all.dump() + "," + codex.dump() + "]";
  // Cutting after the first "}," leaves the comma with the claude issue, so the codex io-error
  // fits between the two walk issues. Claude's files and walk issue stay although codex is
  // selected: the selection filters health issues alone.
  EXPECT_EQ(selected->dump(),
            R"({"boundary_sha256":")" + expected_boundary(snapshot, health_text) + R"(","complete":false,"issues":[)" +
                all.dump() + "," + walk_issues.substr(0, walk_issues.find("},") + 2) + codex.dump() + "," +
                walk_issues.substr(walk_issues.find("},") + 2) + "]," + files + with_selection(tail, "codex"));

  // Complete only with a complete projection and no issue at all.
  AuditProjection clean;
  clean.files = {{"claude", "/h/a.jsonl", "s:1:1", id}};
  auto complete = store_audit_boundary(snapshot, "all", clean, {});
  ASSERT_TRUE(complete);
  EXPECT_NE(complete->dump().find(R"("complete":true,"issues":[])"), std::string::npos);
  auto unhealthy = store_audit_boundary(snapshot, "all", clean, {all});
  ASSERT_TRUE(unhealthy);
  EXPECT_NE(unhealthy->dump().find(R"("complete":false,)"), std::string::npos);
}

// The newline counts toward the limit: 8388607 bytes of JSON plus one make exactly 8388608 and
// pass. One byte more is an error, not a shortened output.
TEST(StoreAudit, OutputIsBoundedWithItsNewline) {
  // A JSON string of n characters is n + 2 bytes.
  auto document_of = [](size_t bytes) { return json::Value(std::string(bytes - 2, 'a')); };
  auto fits = bounded_audit_output(document_of(8'388'607));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 8'388'608u);
  EXPECT_EQ(fits->back(), '\n');
  auto over = bounded_audit_output(document_of(8'388'608));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "audit store snapshot output exceeds the 8388608 byte limit");
}

}  // namespace
}  // namespace quorl
