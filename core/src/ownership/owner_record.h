#pragma once
// The ownership anchor `.derived-owner.json`: which writing build owns the
// derived files of the data directory, with at most one piece of evidence
// about `corpus.db`. The file is one compact JSON object, no trailing newline:
//
//   {"version":1,                       record version, u32; 1 is the only one
//    "build_id":"0123456789abcdef0123", the owning build's writer identity
//    "legacy_corpus_db":{proof},        optional: the corpus.db the anchoring
//                                       publication found (it names no owner)
//    "retained_corpus_db":{             optional: a corpus.db kept from
//      "build_id":"...",                  the build that corpus.db names,
//      "proof":{proof},                   its proof when retained ("corpus.db"),
//      "reader_identity":{identity}}}     and its reader identity then
//
// A proof (`DerivedFileProof`, the one proof form of every published file) is
//   {"name":"corpus.db","len":N,"modified_ns":N,"change_token":TOKEN,"edge_hash":N}
// a reader identity is
//   {"len":N,"modified_ns":N,"changed_ns":N,"device":N,"inode":N}
// and a change token {"Metadata":N} or {"ContentSha256":[b0,...,b31]}.
//
// Readers are strict about shape: unknown, repeated or missing keys, numbers
// that are not non-negative integers of the field's width, and anything after
// the value are refused. An optional field may be absent or null. The meaning
// (version 1, identity forms, the consistency of a retained entry) is judged
// by the ownership verdict, which reports any breach as a malformed anchor.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "fs/file_identity.h"
#include "fs/state_files.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quorl::ownership {

inline constexpr std::string_view DERIVED_OWNER_FILE = ".derived-owner.json";
// The anchor and the daemon's lock files are read whole up to this size.
inline constexpr uint64_t OWNERSHIP_READ_LIMIT = 4096;
inline constexpr uint32_t DERIVED_OWNER_VERSION = 1;

struct RetainedCorpusDb {
  std::string build_id;  // the owner that corpus.db itself names
  DerivedFileProof proof;
  RegularFileReaderIdentity reader_identity;

  bool operator==(const RetainedCorpusDb&) const = default;
};

struct DerivedOwnerRecord {
  uint32_t version = DERIVED_OWNER_VERSION;
  std::string build_id;
  std::optional<DerivedFileProof> legacy_corpus_db;
  std::optional<RetainedCorpusDb> retained_corpus_db;

  bool operator==(const DerivedOwnerRecord&) const = default;
};

std::string encode_derived_owner_record(const DerivedOwnerRecord& record);
// The record, or the JSON reader's error (kind invalid_data).
Result<DerivedOwnerRecord> decode_derived_owner_record(std::string_view bytes);

// The proof and token forms, for every file that records proofs.
void write_change_token(json::Writer& w, const ChangeToken& token);
void write_derived_file_proof(json::Writer& w, const DerivedFileProof& proof);
json::ParseStatus decode(json::View v, ChangeToken& out);
json::ParseStatus decode(json::View v, DerivedFileProof& out);
json::ParseStatus decode(json::View v, RegularFileReaderIdentity& out);

// `.derived-owner.json` in `data_dir`.
inline std::filesystem::path derived_owner_path(const std::filesystem::path& data_dir) {
  return data_dir / DERIVED_OWNER_FILE;
}

}  // namespace quorl::ownership
