/*
 * Checks how Antigravity conversations are read from a store under a temporary home, and what an
 * ingest makes of that read. `AntigravityStore` lays out the conversations, and `read_checked`
 * collects them while verifying that the collection changes nothing on disk. A read carries
 * messages, events, issues and a completeness flag, and after an incomplete one the ingest falls
 * back on rows from the run before. Where file permissions matter, the read happens in a forked
 * child without superuser rights, which sends its findings back as text for the parent to compare.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ingest/antigravity/adapter.h"
#include "ingest/gemini/adapter.h"
#include "ingest/registry_ingest.h"
#include "ingest/stat_collect.h"
#include "ingest/store_home.h"
#include "ingest_cache/ingest_cache.h"
#include "process_capture.h"
#include "support/read_issues.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::StoreHome;

// Shared by tests that each set up a home of their own, so the adapters must look up the home on
// every call.
const AntigravityAdapter ANTIGRAVITY;
const GeminiAdapter GEMINI;
const fs::path FIXTURE_CONVERSATION = fs::path(QUORL_TESTDATA) / "antigravity" / "conversation";

// Gives three JSON lines: the question, a response holding the answer and one run_command call,
// and the result of that call. Both texts are pasted in without escaping, so they must not contain
// quotes, backslashes or line breaks.
std::string transcript_of(std::string_view question, std::string_view answer) {
  return R"({"type":"USER_INPUT","source":"USER_EXPLICIT","content":")" + std::string(question) +
         "\"}\n" R"({"type":"PLANNER_RESPONSE","source":"MODEL","content":")" + std::string(answer) +
         R"(","tool_calls":[{"name":"run_command","args":{"CommandLine":"ls"}}]})" "\n"
         R"({"type":"RUN_COMMAND","source":"MODEL","status":"DONE","content":"a.txt"})" "\n";
}

class AntigravityStore {
 public:
  fs::path brain() const { return home_ / ".gemini/antigravity-cli/brain"; }
  fs::path transcript(std::string_view conversation) const {
    return brain() / conversation / ".system_generated/logs/transcript.jsonl";
  }
  // Calling this again with the same name replaces the transcript, which is how a test moves a
  // conversation on between two runs.
  void conversation(std::string_view name, std::string_view question, std::string_view answer = "ok") const {
    home_.file((fs::path(".gemini/antigravity-cli/brain") / name / ".system_generated/logs/transcript.jsonl").string(),
               transcript_of(question, answer));
  }
  StoreHome& home() { return home_; }

 private:
  StoreHome home_;
};

// Puts the session in front of the text, so that one comparison covers the content, the order and
// the conversation each message came from.
std::vector<std::string> texts(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(m.session.str() + ": " + m.text.str());
  return out;
}

struct Read {
  AntigravityRead read;
  std::string err;
};

// The collection takes no argument and finds its store through the environment. `home` must
// therefore be the home in force at the time, or the fingerprint would guard a tree that is not
// being read.
Read read_checked(const fs::path& home) {
  Read r;
  const std::string before = testing::tree_fingerprint(home);
  r.err = testing::capture_fd(2, [&] { r.read = antigravity_collect(); });
  EXPECT_EQ(testing::tree_fingerprint(home), before) << "the store changed";
  return r;
}

TEST(AntigravityCollect, EveryConversationInNameOrder) {
  AntigravityStore store;
  // Created against the name order, so the expected order cannot simply be that of creation.
  store.conversation("b-second", "second question");
  store.conversation("a-first", "first question", "first answer");
  fs::copy(FIXTURE_CONVERSATION, store.brain() / "c-mail", fs::copy_options::recursive);
  // A file directly in the store is no conversation.
  store.home().file(".gemini/antigravity-cli/brain/notes.json", "{}");
  // A conversation without a transcript gives nothing and is no failure.
  store.home().dir(".gemini/antigravity-cli/brain/e-empty/.system_generated/messages");

  Read got = read_checked(store.home().path());
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(got.read.complete);
  EXPECT_EQ(texts(got.read.messages), (std::vector<std::string>{"a-first: first question", "b-second: second question",
                                                                "c-mail: start the dev server"}));
  // The answer is no message of its own; it hangs on the question's message as its reply.
  EXPECT_EQ(got.read.messages[0].reply, "first answer");
  std::vector<std::string> events;
  for (const Event& e : got.read.events) events.push_back(e.session + " " + std::string(e.kind) + " " + e.call_id);
  // The id ag1 recurs in all three conversations, so it identifies a call just together with its
  // session. The last entry ends in a space because that result has an empty call id.
  EXPECT_EQ(events, (std::vector<std::string>{"a-first tool ag1", "b-second tool ag1", "c-mail tool ag1",
                                              "c-mail subagent_result m-1", "c-mail subagent_result abc",
                                              "c-mail subagent_result "}));
}

// A store reached through a link is not read either: the link is warned
// about and reported, so that the guard's last good rows count as covered.
TEST(AntigravityCollect, AStoreThatIsNotThereOrNoDirectoryIsEmptyAndComplete) {
  struct Case {
    const char* name;
    std::function<void(AntigravityStore&)> make;
    bool linked = false;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"no .gemini", [](AntigravityStore&) {}},
           {"no brain", [](AntigravityStore& s) { s.home().dir(".gemini/antigravity-cli"); }},
           {"brain is a link to a store",
            [](AntigravityStore& s) {
              // A readable conversation lies behind the link, so the empty result shows that the
              // link was not followed and not that there was nothing to find.
              s.home().file("elsewhere/c/.system_generated/logs/transcript.jsonl", transcript_of("q", "a"));
              testing::make_symlink(s.home() / "elsewhere", s.brain());
            },
            true},
           {"brain is a file", [](AntigravityStore& s) { s.home().file(".gemini/antigravity-cli/brain", "x"); }},
           {"brain is empty", [](AntigravityStore& s) { s.home().dir(".gemini/antigravity-cli/brain"); }},
       }) {
    AntigravityStore store;
    c.make(store);
    Read got = read_checked(store.home().path());
    const std::string link = store.brain().string();
    EXPECT_EQ(got.err, c.linked ? "  ! antigravity: skipping " + link + ": symlink sources are not followed\n" : "")
        << c.name;
    EXPECT_TRUE(got.read.complete) << c.name;
    EXPECT_TRUE(got.read.messages.empty() && got.read.events.empty()) << c.name;
    IngestCache unused = IngestCache::cold();
    // Collects a second time through the adapter. A link in place of the whole store raises an
    // issue but still counts as Complete, unlike a link in place of one conversation, which makes
    // the read incomplete.
    auto report = ANTIGRAVITY.collect_reported(unused);
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(report->outcome, ReadOutcome::Complete) << c.name;
    std::vector<SourceReadIssue> issues;
    if (c.linked) issues.push_back({"antigravity", link, "unsupported-link", "symlink sources are not followed"});
    EXPECT_EQ(report->issues, issues) << c.name;
  }
}

// Runs `f` in a child process on one thread, as a user whom file permissions
// bind (the superuser reads everything), and returns what it returned.
std::string unprivileged(const std::function<std::string()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  // A fork copies unwritten stdio buffers, and text left in them would appear twice if the child
  // flushed its copy.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The group has to go first, since a process that has given up the superuser id may no longer
    // change its group. The exit codes tell a failure here, 100, from a failed write to the pipe,
    // 101.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    // A failed expectation in the child would not reach the parent's test result, so `f` returns
    // text and the parent does the comparing.
    std::string out;
    // Just the calling thread survives a fork, so TBB workers of the parent do not exist here. An
    // arena with a single slot runs the work on this thread without counting on them.
    tbb::task_arena one(1);
    one.execute([&] { out = f(); });
    // A write to a pipe may take part of the data, so the loop goes on from where the last one
    // stopped.
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) ::_exit(101);
      at += size_t(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The end of the data is seen once no write end is open any more, which is why the parent has
  // closed its own. Reading before waiting matters too: a child with more output than the pipe
  // holds would block while the parent waited for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

// Ends the last line with a newline as well, so that further text can be appended directly; an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// An unreadable transcript drops its conversation from the read, which is
// then incomplete: the guard keeps that session's last published rows and
// refreshes the others.
TEST(AntigravityCollect, AnUnreadableTranscriptKeepsItsLastGoodRows) {
  AntigravityStore store;
  store.conversation("a", "first a");
  store.conversation("b", "first b");
  IngestCache first = IngestCache::base({}, IngestCache::CacheBacking{IngestCache::CacheBacking::Rewrite{}});
  const std::vector<const Adapter*> adapters{&ANTIGRAVITY};
  auto one = ingest_adapters(adapters, first);
  ASSERT_TRUE(one);
  EXPECT_EQ(texts(one->messages), (std::vector<std::string>{"a: first a", "b: first b"}));

  // One conversation moves on while the other becomes unreadable. The old row of `a` beside the
  // new row of `b` shows that the fallback works per session and not for the store as a whole.
  store.conversation("b", "second b");
  ASSERT_EQ(::chmod(store.transcript("a").c_str(), 0), 0);
  // Opens the directories from the transcript's own up to and including the home, so that the
  // unprivileged child can reach the file and fails at the file itself.
  for (fs::path p = store.transcript("a").parent_path(); p != store.home().path().parent_path(); p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  IngestCache second = testing::next_run_cache(store.home().path(), first);
  const std::string got = unprivileged([&] {
    Result<RegistryOutput> served;
    const std::string err = testing::capture_fd(2, [&] { served = ingest_adapters(adapters, second); });
    if (!served) return std::string("failed");
    // The cache was changed in the child's memory alone, so its state has to travel back as a word
    // in the text.
    return joined(texts(served->messages)) + (second.source_snapshot_safe() ? "safe" : "stale") + "\n" + err;
  });
  ::chmod(store.transcript("a").c_str(), 0644);
  EXPECT_TRUE(got.starts_with("a: first a\nb: second b\nstale\n"
                              "  ! antigravity: cannot read " +
                              store.transcript("a").string()))
      << got;
}

// A link where a conversation belongs is not followed: it may stand for one
// that was read before, so it is named, its issue reported and the read
// incomplete, and the guard keeps that conversation's last good rows.
TEST(AntigravityCollect, ALinkInPlaceOfAConversationIsNamed) {
  AntigravityStore store;
  store.conversation("a", "question a");
  store.conversation("b", "question b");
  // The link leads to a conversation that is readable under its own name, so following it would
  // bring in "question a" twice.
  testing::make_symlink(store.brain() / "a", store.brain() / "c-link");
  Read got = read_checked(store.home().path());
  const std::string link = (store.brain() / "c-link").string();
  EXPECT_EQ(got.err, "  ! antigravity: skipping " + link + ": symlink sources are not followed\n");
  EXPECT_FALSE(got.read.complete);
  EXPECT_EQ(texts(got.read.messages), (std::vector<std::string>{"a: question a", "b: question b"}));
  EXPECT_EQ(got.read.issues,
            (std::vector<SourceReadIssue>{{"antigravity", link, "unsupported-link", "symlink sources are not followed"}}));
}

// Whatever part of the store cannot be read is named in one warning, with
// the cause alone, and is an issue of that path; the read is incomplete and
// only the conversation it belongs to is left out.
TEST(AntigravityCollect, UnreadablePartsAreWarnedAboutAndLeftOut) {
  struct Case {
    const char* locked;  // below the store root, made unreadable
    std::vector<std::string> warned;  // below the store root
    std::vector<std::string> read;
  };
  // In the second and third rows the transcript of `a` is still readable, but its question is
  // missing from the result: when part of a conversation fails, the whole of it is left out. The
  // empty path in the first row locks the store itself, which leaves nothing to read.
  for (const Case& c : std::vector<Case>{
           {"", {""}, {}},
           {"a/.system_generated/messages/m.json", {"a/.system_generated/messages/m.json"}, {"b: question b"}},
           {"a/.system_generated/messages", {"a/.system_generated/messages"}, {"b: question b"}},
           // What cannot be looked at is named as it failed: the transcript
           // and the mail both.
           {"a/.system_generated", {"a/.system_generated/logs", "a/.system_generated/messages"}, {"b: question b"}},
       }) {
    AntigravityStore store;
    store.conversation("a", "question a");
    store.conversation("b", "question b");
    store.home().file(".gemini/antigravity-cli/brain/a/.system_generated/messages/m.json",
                      R"({"sender": "a/task-1", "content": "done"})");
    // Must come before the lock is set, because it would restore the mode of a locked directory on
    // this path.
    for (fs::path p = store.brain() / "a/.system_generated/messages"; p != store.home().path().parent_path();
         p = p.parent_path())
      ::chmod(p.c_str(), 0755);
    const fs::path locked = store.brain() / c.locked;
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0) << c.locked;
    const std::string got = unprivileged([&] {
      AntigravityRead read;
      const std::string err = testing::capture_fd(2, [&] { read = antigravity_collect(); });
      std::string issues;
      for (const SourceReadIssue& i : read.issues) issues += i.path + ": " + i.reason + "\n";
      return joined(texts(read.messages)) + (read.complete ? "complete" : "incomplete") + "\n" + issues + err;
    });
    ::chmod(locked.c_str(), 0755);
    // Both texts are built from the same list, so each failing path has to appear once as an issue
    // and once as a warning, in the same order.
    std::string issues, lines;
    for (const std::string& w : c.warned) {
      // Joining an empty path would add a trailing slash, which the reported name does not have.
      const std::string warned = (w.empty() ? store.brain() : store.brain() / w).string();
      issues += warned + ": Permission denied (os error 13)\n";
      lines += "  ! antigravity: skipping " + warned + ": Permission denied (os error 13)\n";
    }
    EXPECT_EQ(got, joined(c.read) + "incomplete\n" + issues + lines) << c.locked;
  }
}

// A store that is not there publishes nothing and blocks no other agent.
TEST(AntigravityCollect, AnAbsentStoreBlocksNoOtherAgent) {
  StoreHome home;
  home.file(".gemini/tmp/p/chats/session-1.json",
            R"({"sessionId": "g", "messages": [{"type": "user", "content": "gemini question"}]})");
  IngestCache cache = IngestCache::base({}, IngestCache::CacheBacking{IngestCache::CacheBacking::Rewrite{}});
  // The adapter without a store goes first, so the gemini message shows that the run went on past
  // it.
  const std::vector<const Adapter*> adapters{&ANTIGRAVITY, &GEMINI};
  Result<RegistryOutput> out;
  testing::capture_fd(1, [&] { out = ingest_adapters(adapters, cache); });
  ASSERT_TRUE(out);
  EXPECT_EQ(texts(out->messages), std::vector<std::string>{"g: gemini question"});
  EXPECT_TRUE(testing::read_issues_covered(cache));
  EXPECT_TRUE(cache.source_snapshot_safe());
  EXPECT_TRUE(cache.source_read_issues().empty());
}

TEST(AntigravityCollect, SourceNamesAndTokens) {
  struct Case {
    const char* path;
    bool source;
  };
  // A file name alone is not enough: transcript.jsonl counts under `logs` and .json files directly
  // under `messages`, and swapping the two directories makes both fail.
  for (const Case& c : std::initializer_list<Case>{
           // What a conversation's read takes, and nothing else.
           {"/b/c/.system_generated/logs/transcript.jsonl", true},
           {"/b/c/.system_generated/messages/m.json", true},
           {"/b/c/.system_generated/logs/transcript_full.jsonl", false},
           {"/b/c/.system_generated/logs/m.json", false},
           {"/b/c/.system_generated/messages/transcript.jsonl", false},
           {"/b/c/logs/transcript.jsonl", false},
           {"/b/c/.system_generated/messages/undelivered/m.json", false},
           {"x.json", false},
           {"/b/c/.system_generated/messages/m.JSON", false},
           {"/b/c/.system_generated/messages/.json", false},
           {"/b/c/.system_generated/messages/..", false},
       }) {
    EXPECT_EQ(ANTIGRAVITY.is_source(c.path), c.source) << c.path;
    EXPECT_EQ(ANTIGRAVITY.is_watched(c.path), c.source) << c.path;
  }
  StoreHome home;
  // The home is empty here, yet the snapshot is Unreadable with a fixed cause and not Empty, so
  // token counts are not taken for zero.
  const TokenSnapshot unavailable{
      TokenSnapshot::Unreadable{{{home / ".gemini/antigravity-cli/brain", std::string(TOKEN_SNAPSHOT_UNAVAILABLE)}}}};
  EXPECT_EQ(ANTIGRAVITY.token_snapshot(), unavailable);
  EXPECT_EQ(ANTIGRAVITY.intake_token_snapshot(), unavailable);
  EXPECT_EQ(ANTIGRAVITY.source_roots(), std::vector<fs::path>{home / ".gemini/antigravity-cli/brain"});
  EXPECT_EQ(ANTIGRAVITY.watch_roots(), ANTIGRAVITY.source_roots());
  EXPECT_EQ(ANTIGRAVITY.store_root(), home / ".gemini/antigravity-cli/brain");
}

// The sample home that ships with the engine reads as its conversation says.
TEST(AntigravityCollect, TheExampleHome) {
  StoreHome home;
  const fs::path example = fs::path(QUORL_TESTDATA) / ".." / "examples" / "home";
  // Redirects the collection from the temporary home to the sample tree, which is also the one
  // passed on to be fingerprinted.
  home.env().set("QUORL_HOME", example.string());
  Read got = read_checked(example);
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(got.read.complete);
  std::vector<std::string> messages;
  for (const Message& m : got.read.messages) messages.push_back(m.project.str() + " " + m.text.str());
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "inventory The CSV import skips rows with a quoted comma. Can you fix the parser?",
                          "inventory Did the tests pass?"}));
  std::vector<std::string> events;
  for (const Event& e : got.read.events) events.push_back(std::string(e.kind) + " " + e.name + " " + e.input);
  EXPECT_EQ(events, (std::vector<std::string>{"tool view_file /home/demo/inventory/importer.py",
                                              "tool replace_file_content Use csv.reader in read_rows",
                                              "tool run_command python -m pytest -q tests/test_importer.py",
                                              "subagent_result Running python -m pytest finished task-9"}));
}

}  // namespace
}  // namespace quorl
