#include "ingest/codex/encrypted.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "json/reader.h"
#include "text.h"

namespace quorl::ingest::codex {
namespace {

constexpr size_t MIN_PAYLOAD_BYTES = 96;
constexpr size_t MAX_PADS = 2;
constexpr size_t ENTROPY_MIN_BYTES = 512;
constexpr double ENTROPY_THRESHOLD = 5.75;
// A token with version byte 0x80 and a timestamp between 2^30 and 2^31 - 1
// seconds: its Base64 text always begins with these seven characters.
constexpr std::string_view TOKEN_PREFIX = "gAAAAAB";

bool in_alphabet(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '/' || c == '_';
}

double byte_entropy(std::string_view body) {
  std::array<uint64_t, 256> counts{};
  for (unsigned char c : body) ++counts[c];
  const double n = static_cast<double>(body.size());
  double h = 0;
  for (uint64_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

// Arguments encoded as JSON text may be encoded again: each level needs a
// parser of its own, since the text to parse lives in the previous one. Every
// level at least doubles the backslashes of the one inside it, so the depth
// stays small whatever the line.
bool encrypted_message(json::View value) {
  if (value.is_object()) {
    auto message = value.find("message");
    auto text = message ? message->get_string() : std::nullopt;
    return text && looks_encrypted_payload(*text);
  }
  auto text = value.get_string();
  if (!text) return false;
  json::Parser inner;
  auto doc = inner.parse(*text);
  return doc && encrypted_message(*doc);
}

}  // namespace

bool is_encrypted_send_message(std::string_view name, json::View arguments) {
  return name == "send_message" && encrypted_message(arguments);
}

bool looks_encrypted_payload(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return false;
  size_t pads = 0;
  while (pads < t.size() && t[t.size() - 1 - pads] == '=') ++pads;
  if (pads > MAX_PADS || t.size() < MIN_PAYLOAD_BYTES) return false;
  const std::string_view body = t.substr(0, t.size() - pads);
  for (unsigned char c : body)
    if (!in_alphabet(c)) return false;
  if (t.starts_with(TOKEN_PREFIX)) return true;
  if (body.size() < ENTROPY_MIN_BYTES) return false;
  return byte_entropy(body) >= ENTROPY_THRESHOLD;
}

}  // namespace quorl::ingest::codex
