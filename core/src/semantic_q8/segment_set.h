#pragma once
// A q8 segment set: one row space assembled from several q8 artifacts, each
// with its own group map, minus the rows named in shadow files, under one
// 16-byte generation. The front end describes it in a JSON manifest:
//
//   SegmentSetRecord  version u32 (1), generation (32 hex digits), dim u32
//                     (1 .. 16384), row_high_water u64 (> 0), live_rows u64
//                     (> 0), group_count u32 (> 0), segments (non-empty array
//                     of SegmentRecord), shadows (array of ShadowRecord)
//   SegmentRecord     row_base u64, rows u64 (> 0), artifact, groups
//   ShadowRecord      path, rows u64
//
// Every key is required; unknown and repeated keys are refused; a record may
// also be an array of its values in this order. Segments are ascending and
// disjoint within [0, row_high_water) and may leave gaps. A shadow file holds
// `rows` little-endian u64 global rows, strictly ascending, each inside a
// segment; a shadowed row is not served.
//
// Paths lie beside the manifest: non-empty, relative, no ".." anywhere and
// no "." first. Each is opened without following any link on the way and
// checked on its descriptor, so what was checked is what is read.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "error.h"
#include "fs/file_identity.h"
#include "semantic_q8/artifact.h"
#include "semantic_q8/group_map.h"

namespace quorl::semantic_q8 {

struct Q8Segment {
  Q8Artifact artifact;
  Q8GroupMap groups;
  uint64_t row_base = 0;
};

struct Q8SegmentSet {
  std::vector<Q8Segment> segments;
  std::vector<uint64_t> shadow;  // bit r % 64 of word r / 64: global row r is shadowed
  Q8Identity generation{};
  size_t dim = 0;
  uint64_t row_high_water = 0;
  uint64_t live_rows = 0;
  uint32_t group_count = 0;

  bool shadowed(uint64_t row) const { return (shadow[row >> 6] >> (row & 63)) & 1; }
};

// Loads and validates a manifest with everything it names. Errors, in the
// order of the checks: "invalid q8 segment set: {the reader's message}", "q8
// segment set version mismatch", the generation's errors, "q8 segment set
// header is invalid", "q8 segment row range overflow", "q8 segment ranges
// overlap or are out of order", the path errors, "q8 segment set reuses an
// artifact path", the artifact and group map readers' errors, "q8 segment
// artifacts do not match their descriptor", "q8 physical row count
// overflow", "q8 shadow bitmap length overflow", "q8 shadow length
// overflow", "q8 shadow length mismatch", "q8 shadows are not sorted unique
// live row references", "q8 shadow row is duplicated", "q8 segment live row
// count does not match its shadows"; I/O errors pass up unchanged.
Result<Q8SegmentSet> load_segment_set(const std::filesystem::path& manifest);

// A manifest path opened beside the manifest.
struct SegmentFile {
  std::filesystem::path path;  // the manifest's directory joined with the normalised value
  FileHandle handle;
};

// Applies the path rule: "q8 segment artifact path is not a normal relative
// path" for an empty or absolute value or one with ".." or a leading ".";
// "q8 segment artifact is not a regular file" when the joined path, or a
// directory on its way, is a link, or the path names anything but a regular
// file. Other I/O errors (a missing file) pass up unchanged.
Result<SegmentFile> resolve_segment_artifact_path(const std::filesystem::path& manifest_dir, std::string_view value);

// Whether a global row lies in one of the segments (ascending by row_base).
bool segment_contains_row(uint64_t row, const std::vector<Q8Segment>& segments);

}  // namespace quorl::semantic_q8
