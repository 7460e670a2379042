#include "intake.h"

#include "json/writer.h"
#include "text.h"

namespace quorl {

namespace {

struct IntakeEntry {
  std::string id;
  std::string key;
  std::optional<std::string> legacy_id;
  std::string agent;
  IntakeTallyRef tally;
};

struct IntakeList {
  std::mutex lock;
  std::vector<IntakeEntry> entries;
};

IntakeList& intake_list() {
  static IntakeList list;
  return list;
}

IntakeTallyRef append(IntakeEntry entry) {
  auto tally = std::make_shared<IntakeTally>();
  entry.tally = tally;
  auto& list = intake_list();
  std::lock_guard guard(list.lock);
  list.entries.push_back(std::move(entry));
  return tally;
}

constexpr size_t FIRST_ERROR_CHARS = 160;

}  // namespace

std::optional<std::string> IntakeTally::first_error() const {
  std::lock_guard guard(lock_);
  return first_error_;
}

IntakeTallyRef intake_register(std::string_view agent, std::string_view id, std::string key) {
  return append(IntakeEntry{std::string(id), std::move(key), std::nullopt, std::string(agent), nullptr});
}

IntakeTallyRef intake_register_token(std::string_view agent, const std::filesystem::path& store_path,
                                     std::string_view session, std::string key) {
  std::string legacy = lossy_utf8(store_path.native());
  legacy += '#';
  legacy += session;
  return append(
      IntakeEntry{token_id(store_path, session), std::move(key), std::move(legacy), std::string(agent), nullptr});
}

IntakeTallyRef source_token_id(std::string_view agent, const std::filesystem::path& path, int64_t mtime_ns,
                               uint64_t size) {
  int64_t ms = (mtime_ns > 0 ? mtime_ns : 0) / 1'000'000;
  std::string key = "s:" + std::to_string(ms) + ":" + std::to_string(size);
  return intake_register(agent, lossy_utf8(path.native()), std::move(key));
}

void intake_note(IntakeTally& tally, std::string_view text) {
  IntakeTally::add(tally.errors);
  std::lock_guard guard(tally.lock_);
  if (!tally.first_error_) tally.first_error_ = std::string(text.substr(0, prefix_bytes_for_chars(text, FIRST_ERROR_CHARS)));
}

std::string token_id(const std::filesystem::path& path, std::string_view session) {
  std::string out(INTAKE_TOKEN_PREFIX);
  out += '[';
  json::append_string(out, lossy_utf8(path.native()));
  out += ',';
  json::append_string(out, session);
  out += ']';
  return out;
}

}  // namespace quorl
