/*
 * Checks which paths count as Gemini chats, both when a store's tree is listed and when a single
 * name or path is tested. The listing test builds a tree of near misses and compares the files
 * found with the warnings printed on stderr. The others try roots that are no plain directory and
 * run name and path tests over one table, as the two must agree.
 */
#include "ingest/gemini/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process_capture.h"
#include "ingest/gemini/adapter.h"
#include "support/temp_tree.h"

namespace quorl::ingest {
namespace {

namespace stdfs = std::filesystem;
using testing::make_dirs;
using testing::make_symlink;
using testing::write_file;

using testing::sorted_lines;

// Has no line break at its end, as the lines are compared after splitting; a test that compares
// the raw output adds the break itself.
std::string skipped(const stdfs::path& path, std::string_view reason) {
  return "  ! gemini: skipping " + path.string() + ": " + std::string(reason);
}

TEST(GeminiDiscovery, ListsChatFilesOfEveryChatDirectoryAndWarnsOfLinks) {
  testing::TempDir home;
  const stdfs::path root = home / ".gemini" / "tmp";
  const stdfs::path a = root / "a" / "chats";
  // The byte 0xff occurs nowhere in valid UTF-8, so this name has the right prefix and extension
  // but cannot be decoded as text.
  const std::string invalid_name = "session-\xff.json";
  // Only the first three are chats. Each of the others misses by one thing: the dash, the case of
  // the prefix or of the extension, a further extension, or another prefix.
  for (std::string_view name : {"session-1.json", "session-.json", "session-abc.json", "session.json", "Session-1.json",
                                "session-1.JSON", "session-1.json.bak", "chat-1.json"})
    write_file(a / name, "{}");
  write_file(root / "f" / "chats" / invalid_name, "{}");
  // A directory with a chat's name is passed over without a warning, unlike the links below.
  make_dirs(a / "session-dir.json");
  write_file(a / "sub" / "session-2.json", "{}");        // below a chat directory
  write_file(root / "a" / "session-3.json", "{}");       // beside it
  write_file(root / "session-4.json", "{}");             // in the root itself
  make_symlink(a / "session-1.json", a / "session-link.json");
  make_dirs(root / "b");                                  // no chats
  // Here "chats" is a regular file: it is not listed and not warned about either.
  write_file(root / "c" / "chats", "not a directory");
  make_symlink(root / "a", root / "d");
  make_symlink(a, root / "e" / "chats");
  // Taken once the tree is complete, so the check at the end shows that listing changed nothing in
  // it.
  const std::string before = testing::tree_fingerprint(home.path());

  std::vector<stdfs::path> files;
  const std::string err = testing::capture_fd(2, [&] { files = gemini_list_chats(root); });

  // A name that is not UTF-8 is never read: its path cannot be a source.
  EXPECT_EQ(std::set<stdfs::path>(files.begin(), files.end()),
            (std::set<stdfs::path>{a / "session-1.json", a / "session-.json", a / "session-abc.json"}));
  // The set above would hide a path listed twice, so the plain count is checked too.
  EXPECT_EQ(files.size(), 3u) << "each path once";
  // Sorted, because the order in which a directory yields its entries is not fixed.
  EXPECT_EQ(sorted_lines(err), (std::vector<std::string>{skipped(a / "session-link.json", "symlink sources are not followed"),
                                                         skipped(root / "d", "symlink sources are not followed"),
                                                         skipped(root / "e" / "chats", "symlink sources are not followed")}));
  // Such a name still is a chat's: discovery names it as one it cannot take.
  EXPECT_TRUE(gemini_is_chat_file(root / "f" / "chats" / invalid_name));
  EXPECT_EQ(testing::tree_fingerprint(home.path()), before);
}

TEST(GeminiDiscovery, RootThatIsNoPlainDirectoryListsNothing) {
  testing::TempDir home;
  const stdfs::path real = home / "real";
  // A real chat lies behind the link, so an empty listing shows that the link was not followed and
  // not merely that there was nothing to find.
  write_file(real / "x" / "chats" / "session-1.json", "{}");
  write_file(home / "file", "x");
  struct Case {
    std::string_view name;
    stdfs::path root;
    std::string warning;
  };
  for (const Case& c : {
           // A root that does not exist is no fault and prints nothing, while a root of the wrong
           // kind gets one line.
           Case{"missing", home / "nothing" / "tmp", ""},
           Case{"link to a directory", home / "linked", skipped(home / "linked", "symlink sources are not followed") + "\n"},
           Case{"regular file", home / "file", skipped(home / "file", "source root is not a plain directory") + "\n"},
       }) {
    if (c.name == "link to a directory") make_symlink(real, c.root);
    std::vector<stdfs::path> files;
    const std::string err = testing::capture_fd(2, [&] { files = gemini_list_chats(c.root); });
    EXPECT_TRUE(files.empty()) << c.name;
    EXPECT_EQ(err, c.warning) << c.name;
  }
}

// The part between prefix and extension may be empty, so "session-.json" is the shortest name that
// passes.
TEST(GeminiDiscovery, ChatNameTestIsByteExact) {
  struct Case {
    std::string name;
    bool chat;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"session-.json", true},
           {"session-2025-01-01T10-00-abcd.json", true},
           {"session.json", false},
           {"session-", false},
           {"Session-1.json", false},
           {"session-1.JSON", false},
           {"session-1.json.bak", false},
           {"chat-1.json", false},
           {"", false},
       }) {
    EXPECT_EQ(is_gemini_chat_name(c.name), c.chat) << c.name;
    // The directory must not matter. Joining the empty name leaves a path that ends in a slash and
    // so has an empty final name, which is no chat.
    EXPECT_EQ(gemini_is_chat_file(stdfs::path("/anywhere/else") / c.name), c.chat) << c.name;
  }
  // A name that is not UTF-8 is a chat still: one the engine names as a
  // source it cannot take.
  EXPECT_TRUE(is_gemini_chat_name("session-\xff.json"));
  EXPECT_TRUE(gemini_is_chat_file("/x/session-\xff.json"));
  // The final component is "..", and the chat's name before it does not count.
  EXPECT_FALSE(gemini_is_chat_file("/x/session-1.json/.."));
}

}  // namespace
}  // namespace quorl::ingest
