/*
 * Recognises an unchanged SQLite database from file metadata and content edges, without opening it
 * through SQLite. The generation token takes the database and then its log, stats each, and passes
 * that metadata to the stable change token, which reads the file's edges and fails if they no
 * longer match. Snapshotting compares generation tokens taken before and after its work, so equal
 * stores must encode to equal bytes.
 */
#include "ingest/sqlite_identity.h"

#include "digest.h"
#include "fs/source_read.h"
#include "ingest/store_seam.h"
#include "printable.h"

namespace quorl {

namespace {

constexpr uint64_t SQLITE_EDGE_BYTES = 4096;

void put_le(std::string& out, uint64_t v, int bytes = 8) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void hash_le(Fnv1a64& h, uint64_t v) {
  for (int i = 0; i < 8; ++i) h.update_u8(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::filesystem::path sqlite_sidecar(const std::filesystem::path& path, std::string_view suffix) {
  std::string bytes = path.native();
  bytes += suffix;
  return std::filesystem::path(std::move(bytes));
}

// `metadata` must be taken before the call: the edges read here are checked against it, so a write
// in between fails instead of mixing two states in one hash.
Result<ChangeToken> sqlite_stable_change_token(const std::filesystem::path& path, const FileMetadata& metadata) {
  auto read = read_plain_file_checked(path, SQLITE_EDGE_BYTES);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::unexpected(Error(ErrorKind::not_found, "SQLite file vanished"));
  const FileEdges& edges = **read;
  if (!metadata.modified.valid()) return std::unexpected(Error(ErrorKind::invalid_data, "invalid timestamp"));
  // The error kind matters: the snapshot code takes invalid data to mean that the store moved, and
  // tries again.
  if (edges.len != metadata.size || !(edges.modified == metadata.modified))
    return std::unexpected(
        Error(ErrorKind::invalid_data, "SQLite file changed while reading its stable identity"));
  Fnv1a64 h;
  hash_le(h, metadata.device);
  hash_le(h, metadata.inode);
  hash_le(h, edges.len);
  hash_le(h, static_cast<uint64_t>(metadata.modified.sec));
  hash_le(h, metadata.modified.nsec);
  h.update(edges.head);
  // At 5,000 bytes the tail starts at offset 904 and overlaps the head; up to 4,096 the head alone
  // covers the file.
  if (edges.len > SQLITE_EDGE_BYTES) h.update(edges.tail);
  return ChangeToken::from_metadata(h.finish());
}

Result<std::string> sqlite_generation_token(const std::filesystem::path& database) {
  std::string record;
  const std::filesystem::path files[2] = {database, sqlite_sidecar(database, "-wal")};
  for (int index = 0; index < 2; ++index) {
    const auto& file = files[index];
    auto meta = lstat_metadata(file);
    if (!meta) {
      // Only the log may be missing; a missing database is an error.
      if (index == 1 && meta.error().kind() == ErrorKind::not_found) {
        record.push_back(static_cast<char>(0xFF));
        continue;
      }
      return std::unexpected(std::move(meta.error()));
    }
    // An empty log holds no frames, so it gets the same mark as none, and its creation or
    // truncation to zero leaves this part unchanged.
    if (index == 1 && meta->is_regular() && meta->size == 0) {
      record.push_back(static_cast<char>(0xFF));
      continue;
    }
    record.push_back(static_cast<char>(index));
    put_le(record, meta->size);
    // Unsigned 128-bit nanoseconds; 0 when invalid or before the epoch.
    // Times past 2554 overflow 64 bits and still count.
    unsigned __int128 nanos = 0;
    if (meta->modified.valid() && meta->modified.sec >= 0) {
      nanos = static_cast<unsigned __int128>(meta->modified.sec) * 1'000'000'000u + meta->modified.nsec;
    }
    put_le(record, static_cast<uint64_t>(nanos));
    put_le(record, static_cast<uint64_t>(nanos >> 64));
    // Named by its file name: the caller names the database in front.
    if (!meta->is_regular())
      return std::unexpected(
          Error(ErrorKind::invalid_input, display_path(file.filename()) + " is not a plain regular file"));
    auto token = sqlite_stable_change_token(file, *meta);
    if (!token) return std::unexpected(std::move(token.error()));
    // A full record is 1 + 8 + 16 + 1 + 8 = 34 bytes, or 68 hex digits.
    record.push_back(0);
    put_le(record, token->metadata);
  }
  return "x:" + to_hex(reinterpret_cast<const uint8_t*>(record.data()), record.size()) + store_motion(database);
}

}  // namespace quorl
