/*
 * Decides whether a scan request can be served and prepares its query for matching. Validation and
 * tokenising share one splitter, so the tokens counted during validation are the same ones the
 * scan later receives. Anchors are then derived from those tokens as literal pieces to search for
 * in raw event text. All of it works on the arguments and constants alone and keeps no state.
 */
#include "fallback_scan/validate.h"

#include <cmath>

#include "text.h"

namespace quorl::fallback_scan {

namespace {

constexpr std::string_view UNSUPPORTED_PROTOCOL = "unsupported fallback-scan protocol";
constexpr std::string_view UNSUPPORTED_TOKENS = "fallback-scan requires supported ASCII keyword tokens";
constexpr std::string_view BAD_LIMIT = "fallback-scan limit is outside its exact frontier";
constexpr std::string_view BAD_CANDIDATE_LIMIT = "fallback-scan candidate limit is outside its bounded page";
constexpr std::string_view BAD_CONTINUATION = "fallback-scan continuation is invalid";
constexpr std::string_view BAD_NOW = "fallback-scan now_ms must be finite";
constexpr std::string_view UNPINNED = "fallback-scan requires pinned generations";
constexpr std::string_view INVERTED_RANGE = "fallback-scan time range is inverted";
constexpr std::string_view BAD_WINDOW = "fallback-scan caller window is invalid";
constexpr std::string_view CONTRACT_MISMATCH = "fallback-scan score contract does not match this binary";

bool is_token_separator(char c) { return is_ascii_space(c) || c == '-' || c == '_'; }

bool is_query_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || is_token_separator(c);
}

// Calls `f` with each token of the (already trimmed) query; stops early when
// `f` returns false.
template <class F>
void for_each_token(std::string_view trimmed, F&& f) {
  size_t i = 0;
  while (i < trimmed.size()) {
    while (i < trimmed.size() && is_token_separator(trimmed[i])) ++i;
    size_t start = i;
    while (i < trimmed.size() && !is_token_separator(trimmed[i])) ++i;
    // An empty piece arises only at the end, after trailing separators, and is not reported.
    // "foo--bar_" therefore gives "foo" and "bar".
    if (i > start && !f(trimmed.substr(start, i - start))) return;
  }
}

bool query_tokens_supported(std::string_view query) {
  std::string_view trimmed = trim_white_space(query);
  // Unicode white space is trimmed only at the ends. Inside the query it fails this byte test, as
  // does any other non-ASCII character.
  for (char c : trimmed) {
    if (!is_query_byte(c)) return false;
  }
  // Counting stops past the cap: a huge query is refused without listing it.
  size_t count = 0;
  size_t first_len = 0;
  for_each_token(trimmed, [&](std::string_view t) {
    if (count++ == 0) first_len = t.size();
    // The 17th token raises count to 17 and stops the walk, which is enough for the test below to
    // refuse the query.
    return count <= MAX_QUERY_TOKENS;
  });
  if (count == 0 || count > MAX_QUERY_TOKENS) return false;
  // A short token is accepted only in company: "ab" alone is refused, while "ab cd" and "abc"
  // pass.
  return count > 1 || first_len >= MIN_LONE_TOKEN_BYTES;
}

bool cursor_valid(const EnvelopeCursor& c) {
  // NaN fails both comparisons; -0.0 compares equal to 0 and passes.
  return c.upper_score >= 0 && c.upper_score <= 1 && !c.session.empty() &&
         c.session.size() <= MAX_CURSOR_SESSION_BYTES;
}

// These are the ASCII letters with single-character case relatives outside ASCII: dotted and
// dotless i, the Kelvin sign and the long s. A piece without them has only ASCII case forms, which
// lowercasing covers.
bool is_anchor_cut(char c) { return c == 'i' || c == 'I' || c == 'k' || c == 'K' || c == 's' || c == 'S'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

// The rules run in a fixed order and the first broken one decides the message, so moving a rule
// changes the reply to a request that breaks several.
std::optional<std::string_view> validate_scan_request(const ScanRequest& r) {
  if (r.protocol != SCAN_PROTOCOL) return UNSUPPORTED_PROTOCOL;
  if (!query_tokens_supported(r.query)) return UNSUPPORTED_TOKENS;
  if (r.limit < 1 || r.limit > MAX_LIMIT) return BAD_LIMIT;
  if (r.candidate_limit < 1 || r.candidate_limit > MAX_CANDIDATE_LIMIT) return BAD_CANDIDATE_LIMIT;
  if (r.after && !cursor_valid(*r.after)) return BAD_CONTINUATION;
  if (!std::isfinite(r.now_ms)) return BAD_NOW;
  if (r.expected_ingest_generation.empty() || r.expected_event_generation.empty()) return UNPINNED;
  // The range is tested only when both ends are given. Equal ends pass.
  if (r.since_ms && r.until_ms && *r.since_ms > *r.until_ms) return INVERTED_RANGE;
  if (r.caller_event_window &&
      (r.caller_event_window->session.empty() || r.caller_event_window->marks.size() > MAX_CALLER_MARKS)) {
    return BAD_WINDOW;
  }
  if (!check_score_contract(r.score_contract)) return CONTRACT_MISMATCH;
  return std::nullopt;
}

// Applies no token cap of its own; a query that passed validation has at most 16. The views stay
// valid only as long as the query's storage does.
std::vector<std::string_view> tokenize_scan_query(std::string_view query) {
  std::vector<std::string_view> tokens;
  for_each_token(trim_white_space(query), [&](std::string_view t) {
    tokens.push_back(t);
    return true;
  });
  return tokens;
}

bool check_score_contract(const ScoreContract& c) {
  const ScoreContract& b = BUILT_IN_SCORE_CONTRACT;
  const double pairs[][2] = {{c.half_life_days, b.half_life_days},
                             {c.who_tool, b.who_tool},
                             {c.source_tool, b.source_tool},
                             {c.meta_min, b.meta_min},
                             {c.boundary_min, b.boundary_min}};
  for (const auto& [given, built_in] : pairs) {
    // The negated comparison also refuses a NaN difference. A half-life of 14 + 1e-13 passes,
    // while 14.001 does not.
    if (!std::isfinite(given) || !(std::fabs(given - built_in) <= SCORE_CONTRACT_TOLERANCE)) return false;
  }
  return true;
}

// "BackupTable" is cut at "k" into "bac" and "uptable", and the longer one wins. "agent" has no
// cut but occurs in the synthetic text, so it yields no anchor. The result can thus be shorter
// than the token list, and positions in the two do not correspond.
std::vector<std::string> query_prefilter_anchors(const std::vector<std::string_view>& tokens) {
  std::vector<std::string> anchors;
  std::string piece;
  for (std::string_view token : tokens) {
    std::string best;
    size_t start = 0;
    // The loop runs one step past the last byte so that the piece at the end of the token is
    // closed like the others.
    for (size_t i = 0; i <= token.size(); ++i) {
      if (i < token.size() && !is_anchor_cut(token[i])) continue;
      if (i - start >= 3) {
        piece.clear();
        for (char c : token.substr(start, i - start)) piece.push_back(ascii_lower(c));
        if (SYNTHETIC_EVENT_TEXT.find(piece) == std::string_view::npos &&
            (piece.size() > best.size() || (piece.size() == best.size() && piece > best))) {
          best = piece;
        }
      }
      start = i + 1;
    }
    if (!best.empty()) anchors.push_back(std::move(best));
  }
  return anchors;
}

}  // namespace quorl::fallback_scan
