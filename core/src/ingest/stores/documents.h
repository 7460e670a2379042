#pragma once
// The documents of `stores` without `--audit`: one summary row per adapter
// with a store, one row per content file or issue (`--paths`), or the live
// conversation tokens of the token-keyed stores (`--tokens`). Each is a JSON
// array of objects whose members are written in key order. Problems of
// stores and of the source-health record are rows in the document and never
// fail it.
//
//   summary row  files, issues, mtime_tracks_content, name, newest_mtime_ms,
//                state ("available", or "source-unreadable" once an issue is
//                on the row); a row that a health issue adds for an agent
//                without one has files 0, issues, name, newest_mtime_ms null
//                and state, and no mtime_tracks_content
//   path row     name, path, state "available"; or kind, name, path, reason,
//                state "source-unreadable" for a walk or health issue
//   token row    id, key, name, state "token"; or kind
//                "token-census-unreadable", name, path, reason, state
//                "source-unreadable" for a store whose census failed

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "ingest/adapter.h"
#include "ingest/stores/path_walk.h"
#include "json/writer.h"

namespace quorl {

// The issue that stands in for a source-health record that cannot be read:
// agent "all", kind "health-record-unreadable", the path (as text, invalid
// UTF-8 replaced, or a label) and the reason. Of an error only its outermost
// message is taken.
json::Value health_record(std::string path, std::string reason);
json::Value health_record(std::string path, const Error& reason);

// The row's "state" member, inserted as null when absent; a null row first
// becomes an empty object.
json::Value& json_state_entry(json::Value& row);

// What `stores` knows of the source-health record in the data directory.
struct StoresHealth {
  // The record's issues as stored, or the one health record of the failure
  // to resolve the data directory or to load the record.
  std::vector<json::Value> issues;
  // The record's path as text; empty when the data directory could not be
  // resolved.
  std::string record_path;
  bool loaded = false;  // `issues` are the record's own
};
StoresHealth read_stores_health();

// The summary: one row per walk result, then the health issues merged in
// order (a repeated issue is kept once per row).
json::Value store_summary_rows(const std::vector<StorePaths>& walks, const std::vector<json::Value>& health);

// `--paths`: each result's files then its issues, then one row per health
// issue that no row lists already.
json::Value store_path_rows(const std::vector<StorePaths>& walks, const std::vector<json::Value>& health);

// `--tokens`: the intake token census of each Token adapter among `adapters`,
// in their order. A census path that is not valid UTF-8 becomes an
// "invalid-data" issue row ("path contains invalid UTF-8 characters", with a
// warning) instead of failing the document. Token texts that are not UTF-8
// are written with U+FFFD in place of their invalid bytes.
json::Value store_token_rows(std::span<const Adapter* const> adapters);

// The registered adapters' documents, compact text with one newline.
std::string stores_summary_output();
std::string stores_paths_output();
std::string stores_tokens_output();

}  // namespace quorl
