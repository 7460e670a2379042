/*
 * Pins the JSON form of the ownership record and the strictness of its decoder. The first test
 * compares encoded bytes with hand-written strings, then decodes those same strings and expects
 * the starting record back, so key order, omitted empty optionals and number formatting are fixed
 * together. The second test feeds the decoder hand-built text, partly assembled by small wrappers,
 * and looks at acceptance alone. No files or shared state are involved.
 */
#include "ownership/owner_record.h"

#include <gtest/gtest.h>

namespace quorl::ownership {
namespace {

// Both large numbers exceed 2^53, so a codec that passed them through a double would change their
// digits and fail the comparison. The last one is the largest 64-bit unsigned value, which a
// signed conversion would turn into -1.
DerivedFileProof proof(std::string name = "corpus.db") {
  return {std::move(name), 4096, 1700000000123456789, ChangeToken::from_metadata(77), 18446744073709551615u};
}

TEST(DerivedOwnerRecord, EncodesCompactlyInDeclarationOrder) {
  Sha256Digest digest{};
  // Gives the bytes 0, 8, 16 and so on up to 31 * 8 = 248, which still fits in a byte. Since they
  // all differ, a reordered or repeated byte shows up in the output.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 8);
  DerivedFileProof hashed = proof("messages.jsonl");
  hashed.change_token = ChangeToken::from_sha256(digest);

  struct Case {
    const char* name;
    DerivedOwnerRecord record;
    std::string want;
  };
  const std::string p = R"({"name":"corpus.db","len":4096,"modified_ns":1700000000123456789,)"
                        R"("change_token":{"Metadata":77},"edge_hash":18446744073709551615})";
  for (const Case& c : std::initializer_list<Case>{
           {"bare", {1, "0123456789abcdef0123", {}, {}}, R"({"version":1,"build_id":"0123456789abcdef0123"})"},
           {"legacy", {1, "0123456789abcdef0123", proof(), {}},
            R"({"version":1,"build_id":"0123456789abcdef0123","legacy_corpus_db":)" + p + "}"},
           {"retained",
            {1, "0123456789abcdef0123", {}, RetainedCorpusDb{"fedcba9876543210fedc", proof(), {4096, 5, 6, 7, 8}}},
            R"({"version":1,"build_id":"0123456789abcdef0123","retained_corpus_db":{"build_id":"fedcba9876543210fedc",)"
            R"("proof":)" + p + R"(,"reader_identity":{"len":4096,"modified_ns":5,"changed_ns":6,"device":7,"inode":8}}})"},
       }) {
    EXPECT_EQ(encode_derived_owner_record(c.record), c.want) << c.name;
    // Decoding starts from the expected text, not from the encoder's output, so a mistake shared
    // by encoder and decoder cannot cancel itself out.
    auto back = decode_derived_owner_record(c.want);
    ASSERT_TRUE(back) << c.name << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.record) << c.name;
  }

  // The content-hash form of the token is checked on the proof writer directly, without a
  // surrounding record.
  std::string out;
  json::Writer w(out);
  write_derived_file_proof(w, hashed);
  // The first element is written by hand because it has no comma before it; the loop adds ",8"
  // through ",248".
  std::string bytes = "[0";
  for (size_t i = 1; i < 32; ++i) bytes += "," + std::to_string(i * 8);
  EXPECT_EQ(out, R"({"name":"messages.jsonl","len":4096,"modified_ns":1700000000123456789,)"
                 R"("change_token":{"ContentSha256":)" + bytes + R"(]},"edge_hash":18446744073709551615})");
}

// "[v,v,...]" with `n` elements, the last one `last`.
std::string digest_array(size_t n, std::string_view last = "0") {
  // Writes n - 1 filler elements and then `last`, so n = 32 with "256" gives thirty-one 7s and one
  // out-of-range byte. An n of 0 still yields one element.
  std::string out = "[";
  for (size_t i = 1; i < n; ++i) out += "7,";
  return out + std::string(last) + "]";
}

TEST(DerivedOwnerRecord, DecodingIsStrictAboutShapeOnly) {
  const std::string good_proof = R"({"name":"corpus.db","len":1,"modified_ns":2,"change_token":{"Metadata":3},"edge_hash":4})";
  auto with_proof = [](const std::string& p) {
    return R"({"version":1,"build_id":"0123456789abcdef0123","legacy_corpus_db":)" + p + "}";
  };
  // Nests the token in an otherwise valid proof and record, so a rejection can come from the token
  // alone.
  auto with_token = [&](const std::string& t) {
    return with_proof(R"({"name":"corpus.db","len":1,"modified_ns":2,"change_token":)" + t + R"(,"edge_hash":4})");
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // Accepted rows show that version 7 or an upper-case build_id passes here; such values are
  // judged by the ownership verdict. Numeric limits are tried one past the end: 4294967296 is 2^32
  // and 18446744073709551616 is 2^64. The extra proof key is spliced in by cutting off the closing
  // brace and adding it again after the new member.
  for (const Case& c : std::initializer_list<Case>{
           {"null optional", R"({"version":1,"build_id":"x","legacy_corpus_db":null,"retained_corpus_db":null})", true},
           {"white space around", " \n{\"version\":7,\"build_id\":\"\"}\t", true},
           {"meaning is not checked here", R"({"version":2,"build_id":"UPPER"})", true},
           {"legacy proof", with_proof(good_proof), true},
           {"content token", with_token("{\"ContentSha256\":" + digest_array(32, "255") + "}"), true},
           {"extra top-level key", R"({"version":1,"build_id":"x","owner":"y"})", false},
           {"repeated key", R"({"version":1,"build_id":"x","build_id":"y"})", false},
           {"missing build_id", R"({"version":1})", false},
           {"negative version", R"({"version":-1,"build_id":"x"})", false},
           {"version beyond u32", R"({"version":4294967296,"build_id":"x"})", false},
           {"fractional number", R"({"version":1.0,"build_id":"x"})", false},
           {"trailing bytes", R"({"version":1,"build_id":"x"}x)", false},
           {"two documents", R"({"version":1,"build_id":"x"}{})", false},
           {"extra key in proof", with_proof(good_proof.substr(0, good_proof.size() - 1) + R"(,"extra":1})"), false},
           {"len beyond u64", with_proof(R"({"name":"corpus.db","len":18446744073709551616,"modified_ns":2,"change_token":{"Metadata":3},"edge_hash":4})"), false},
           {"token as a bare name", with_token(R"("Metadata")"), false},
           {"token with two variants", with_token(R"({"Metadata":1,"ContentSha256":[]})"), false},
           {"token of another variant", with_token(R"({"Mtime":1})"), false},
           {"digest of 31 bytes", with_token("{\"ContentSha256\":" + digest_array(31) + "}"), false},
           {"digest byte 256", with_token("{\"ContentSha256\":" + digest_array(32, "256") + "}"), false},
           {"extra key in retained",
            R"({"version":1,"build_id":"x","retained_corpus_db":{"build_id":"y","proof":)" + good_proof +
                R"(,"reader_identity":{"len":1,"modified_ns":2,"changed_ns":3,"device":4,"inode":5},"note":1}})",
            false},
           {"extra key in reader identity",
            R"({"version":1,"build_id":"x","retained_corpus_db":{"build_id":"y","proof":)" + good_proof +
                R"(,"reader_identity":{"len":1,"modified_ns":2,"changed_ns":3,"device":4,"inode":5,"uid":0}}})",
            false},
       }) {
    auto got = decode_derived_owner_record(c.bytes);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << (got ? "" : ": " + got.error().to_string());
  }
}

}  // namespace
}  // namespace quorl::ownership
