/*
 * Translates the ownership anchor between its C++ records and JSON, with a hand-written writer and
 * reader for the nested forms. Writing walks a record straight into a json::Writer. Reading hands
 * a view and a shape table to json::read_record, which calls back with a field's index and value,
 * and a switch stores that value in the matching member. Table order, switch order and the keys
 * the writers emit therefore have to change together. Only the shape is judged here: a record with
 * version 2 decodes without complaint.
 */
#include "ownership/owner_record.h"

#include <array>

namespace quorl::ownership {

namespace {

// An entry's position is the index the callback in decode_derived_owner_record switches on: 0 is
// version, 3 is retained_corpus_db. Moving an entry without its case would decode a value into the
// wrong field.
constexpr std::array<json::FieldSpec, 4> OWNER_FIELDS{{
    {"version", json::Presence::required},
    {"build_id", json::Presence::required},
    {"legacy_corpus_db", json::Presence::optional},
    {"retained_corpus_db", json::Presence::optional},
}};
constexpr json::RecordShape OWNER_SHAPE{"DerivedOwnerRecord", OWNER_FIELDS, true, true};

constexpr std::array<json::FieldSpec, 3> RETAINED_FIELDS{{
    {"build_id", json::Presence::required},
    {"proof", json::Presence::required},
    {"reader_identity", json::Presence::required},
}};
constexpr json::RecordShape RETAINED_SHAPE{"RetainedCorpusDb", RETAINED_FIELDS, true, true};

constexpr std::array<json::FieldSpec, 5> PROOF_FIELDS{{
    {"name", json::Presence::required},
    {"len", json::Presence::required},
    {"modified_ns", json::Presence::required},
    {"change_token", json::Presence::required},
    {"edge_hash", json::Presence::required},
}};
constexpr json::RecordShape PROOF_SHAPE{"DerivedFileProof", PROOF_FIELDS, true, true};

constexpr std::array<json::FieldSpec, 5> IDENTITY_FIELDS{{
    {"len", json::Presence::required},
    {"modified_ns", json::Presence::required},
    {"changed_ns", json::Presence::required},
    {"device", json::Presence::required},
    {"inode", json::Presence::required},
}};
constexpr json::RecordShape IDENTITY_SHAPE{"RegularFileReaderIdentity", IDENTITY_FIELDS, true, true};

// IDENTITY_FIELDS marks these five keys as required, so a key dropped here would yield an anchor
// that the decoder refuses.
void write_reader_identity(json::Writer& w, const RegularFileReaderIdentity& id) {
  w.begin_object();
  w.key("len").u64(id.len);
  w.key("modified_ns").u64(id.modified_ns);
  w.key("changed_ns").u64(id.changed_ns);
  w.key("device").u64(id.device);
  w.key("inode").u64(id.inode);
  w.end_object();
}

// Unqualified decode picks this namespace's overloads for the two nested objects, while
// json::decode takes the plain string. The default case stands for the last index, 2.
json::ParseStatus decode_retained(json::View v, RetainedCorpusDb& out) {
  return json::read_record(v, RETAINED_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    switch (i) {
      case 0: return json::decode(f, out.build_id);
      case 1: return decode(f, out.proof);
      default: return decode(f, out.reader_identity);
    }
  });
}

}  // namespace

// The variant is the single key of an object, so metadata 7 becomes {"Metadata":7}. A digest is
// written as an array of 32 numbers, not as a hex string, which is the form decode below expects.
void write_change_token(json::Writer& w, const ChangeToken& token) {
  w.begin_object();
  if (token.form == ChangeToken::Form::Metadata) {
    w.key("Metadata").u64(token.metadata);
  } else {
    w.key("ContentSha256").begin_array();
    for (uint8_t b : token.sha256) w.u64(b);
    w.end_array();
  }
  w.end_object();
}

void write_derived_file_proof(json::Writer& w, const DerivedFileProof& proof) {
  w.begin_object();
  w.key("name").string(proof.name);
  w.key("len").u64(proof.len);
  w.key("modified_ns").u64(proof.modified_ns);
  // The key is left waiting for its value, which the next call supplies; nothing may be written
  // between the two.
  w.key("change_token");
  write_change_token(w, proof.change_token);
  w.key("edge_hash").u64(proof.edge_hash);
  w.end_object();
}

// Only the object form with exactly one member naming the variant: a bare
// variant name carries no value and is refused.
json::ParseStatus decode(json::View v, ChangeToken& out) {
  if (!v.is_object()) return std::unexpected(v.invalid_type("enum ChangeToken"));
  // This check comes before begin() is dereferenced, so an empty object never reaches that line,
  // and two members cannot leave the variant ambiguous.
  if (v.size() != 1) return std::unexpected(v.invalid_value("map with a single key"));
  json::Member m = *v.members().begin();
  if (m.name() == "Metadata") {
    // Decoding into a local keeps `out` as it was when the number is refused.
    uint64_t value = 0;
    if (auto st = json::decode(m.value, value); !st) return st;
    out = ChangeToken::from_metadata(value);
    return {};
  }
  if (m.name() == "ContentSha256") {
    if (!m.value.is_array()) return std::unexpected(m.value.invalid_type("an array of length 32"));
    // The length is settled before the loop, so digest[i++] runs from 0 to 31 and leaves no byte
    // unset.
    if (m.value.size() != 32) return std::unexpected(m.value.invalid_value("an array of length 32"));
    Sha256Digest digest{};
    size_t i = 0;
    for (json::View e : m.value.elements()) {
      if (auto st = json::decode(e, digest[i++]); !st) return st;
    }
    out = ChangeToken::from_sha256(digest);
    return {};
  }
  // The error is raised on the key, not the value, because the name is what was not recognised.
  return std::unexpected(
      m.key.error("unknown variant `" + std::string(m.name()) + "`, expected `Metadata` or `ContentSha256`"));
}

// Fields are stored in `out` as they are met, so a failure at change_token can leave earlier ones
// already overwritten. Pass a fresh object and drop it on error, as decode_derived_owner_record
// does.
json::ParseStatus decode(json::View v, DerivedFileProof& out) {
  return json::read_record(v, PROOF_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    switch (i) {
      case 0: return json::decode(f, out.name);
      case 1: return json::decode(f, out.len);
      case 2: return json::decode(f, out.modified_ns);
      case 3: return decode(f, out.change_token);
      default: return json::decode(f, out.edge_hash);
    }
  });
}

json::ParseStatus decode(json::View v, RegularFileReaderIdentity& out) {
  return json::read_record(v, IDENTITY_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    switch (i) {
      case 0: return json::decode(f, out.len);
      case 1: return json::decode(f, out.modified_ns);
      case 2: return json::decode(f, out.changed_ns);
      case 3: return json::decode(f, out.device);
      default: return json::decode(f, out.inode);
    }
  });
}

// An empty optional leaves its key out instead of writing null. With version 1, build_id "ab" and
// neither corpus.db entry, the result is {"version":1,"build_id":"ab"}.
std::string encode_derived_owner_record(const DerivedOwnerRecord& record) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("version").u64(record.version);
  w.key("build_id").string(record.build_id);
  if (record.legacy_corpus_db) {
    w.key("legacy_corpus_db");
    write_derived_file_proof(w, *record.legacy_corpus_db);
  }
  if (record.retained_corpus_db) {
    const RetainedCorpusDb& r = *record.retained_corpus_db;
    w.key("retained_corpus_db").begin_object();
    w.key("build_id").string(r.build_id);
    w.key("proof");
    write_derived_file_proof(w, r.proof);
    w.key("reader_identity");
    write_reader_identity(w, r.reader_identity);
    w.end_object();
  }
  w.end_object();
  return out;
}

// The callback fills a local record, which is returned only if the whole object was accepted; a
// caller gets a complete record or an error.
Result<DerivedOwnerRecord> decode_derived_owner_record(std::string_view bytes) {
  json::Parser parser;
  auto root = parser.parse(bytes);
  if (!root) return fail(root.error().to_error());
  DerivedOwnerRecord record;
  auto st = json::read_record(*root, OWNER_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    switch (i) {
      case 0: return json::decode(f, record.version);
      case 1: return json::decode(f, record.build_id);
      case 2: {
        // An explicit null ends in the same state as an absent key, and must be caught before the
        // proof decoder, which expects an object.
        if (f.is_null()) {
          record.legacy_corpus_db.reset();
          return {};
        }
        DerivedFileProof proof;
        if (auto r = decode(f, proof); !r) return r;
        record.legacy_corpus_db = std::move(proof);
        return {};
      }
      default: {
        if (f.is_null()) {
          record.retained_corpus_db.reset();
          return {};
        }
        // The entry is built aside and moved in once complete, so the optional never holds half a
        // retained entry.
        RetainedCorpusDb retained;
        if (auto r = decode_retained(f, retained); !r) return r;
        record.retained_corpus_db = std::move(retained);
        return {};
      }
    }
  });
  if (!st) return fail(st.error().to_error());
  return record;
}

}  // namespace quorl::ownership
