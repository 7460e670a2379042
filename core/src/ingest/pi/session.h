#pragma once
// The pi session parser: one session file of pi or oh-my-pi (JSON Lines,
// plain or gzip-compressed) becomes the messages of its human turns and
// compaction recaps, each with the assistant's reply and model attached, and
// the events of its tool calls and shell commands.
//
// The entries of a file form a tree through "id" and "parentId"; a file that
// was rewound and continued holds several branches. Only the branch that ends
// at the file's last id-bearing entry (the "session" header aside) is read,
// followed up through "parentId" until a link is missing, dangles or repeats;
// every other entry counts as "unreferenced". A file without ids is one branch
// in file order. Every non-blank line is counted on the file's intake tally
// under exactly one heading, so seen equals rows + agent_rows + skips + errors.
// Safe to call for different files on several threads at once.

#include <filesystem>
#include <optional>
#include <string>

#include "ingest_cache/pass_results.h"
#include "intake.h"
#include "json/reader.h"

namespace quorl::ingest::pi {

// Parses one session file, counting into `tally`. `root_chat` is the session
// id of the root chat a nested (advisor or worker) session belongs to: its
// messages become side messages with that parent. A ".jsonl.gz" file is
// decompressed, at most 64 MiB of it into at most 256 MiB. An unreadable file
// prints "  ! pi: cannot read {path}: {error}" on standard error, notes
// "cannot read: {error}" on the tally and gives no rows with Skipped. A file
// none of whose lines is a JSON value cannot be used: it prints
// "  ! pi: skipping {path}: {first line's json error}" and gives no rows with
// Invalid and that cause ("source-invalid"). Any other file that could be
// read gives Complete.
ingest_cache::ParsedRead parse_pi_session(const std::filesystem::path& path,
                                          const std::optional<std::string>& root_chat, IntakeTally& tally);

// The text of a message's "content": a string as it is; of an array, the
// non-empty "text" strings of its {"type":"text"} blocks joined by line feeds;
// empty for anything else.
std::string pi_content_text(std::optional<json::View> content);

}  // namespace quorl::ingest::pi
