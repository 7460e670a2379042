/*
 * Checks the primitives for state files against a real directory: replacing a file atomically,
 * creating one under a free name, guarded reads, synced writes, removal, and the proof built from
 * a data file's length and edges. Tests look at the directory listing as well as the content,
 * because a leftover temporary sibling is a failure too. Temporary names are made from target, pid
 * and clock value; later tests use that to plant collisions and to tell siblings from finished
 * files. Tests that change the working directory, the file size limit or a signal handler put it
 * back before they assert, since a failed ASSERT returns at once.
 */
#include "fs/state_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <initializer_list>
#include <set>
#include <thread>

#include "digest.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::patterned;
using testing::TempDir;
using testing::set_mtime;
using testing::read_file;
using testing::write_bytes;

// Gives the names directly inside the directory as a set, so comparisons do not depend on listing
// order. Links are listed and not followed, so a dangling one still shows up.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(TempFileName, NamesASiblingByProcessAndClock) {
  // UINT64_MAX + 2 is 18446744073709551617, the suffix expected below; a clock value cut to 64
  // bits would show up as 1.
  const unsigned __int128 beyond_64_bits = static_cast<unsigned __int128>(UINT64_MAX) + 2;
  struct Case {
    fs::path target;
    pid_t pid;
    unsigned __int128 nanos;
    fs::path want;
  };
  // A target whose last part is no usable file name gets the name "tmp" inside it: "/" with pid 5
  // and clock 6 gives "/tmp.tmp.5.6". A lone \xe9 byte is not valid UTF-8 and becomes U+FFFD in
  // the sibling's name.
  for (const Case& c : std::initializer_list<Case>{
           {"/d/state.json", 42, 1'500'000'000, "/d/state.json.tmp.42.1500000000"},
           {"state.json", 7, 0, "state.json.tmp.7.0"},
           {"/d/.ingest.sig", 1, beyond_64_bits, "/d/.ingest.sig.tmp.1.18446744073709551617"},
           {"/d/caf\xe9", 3, 9, "/d/caf\uFFFD.tmp.3.9"},
           {"/d/..", 5, 6, "/d/../tmp.tmp.5.6"},
           {"/", 5, 6, "/tmp.tmp.5.6"},
       }) {
    EXPECT_EQ(temp_file_name_for(c.target, c.pid, c.nanos), c.want) << c.target;
  }

  // The clock is read before the name is made, so the value in the name may equal this one but not
  // lie before it.
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  const std::string name = temp_file_name("/d/x.bin").string();
  const std::string prefix = "/d/x.bin.tmp." + std::to_string(::getpid()) + ".";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  const uint64_t nanos = std::stoull(name.substr(prefix.size()));
  EXPECT_GE(nanos, uint64_t(before.tv_sec) * 1'000'000'000 + uint64_t(before.tv_nsec));
}

TEST(WriteFileAtomically, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  write_bytes(dir / "old.json", "previous content");
  struct Case {
    std::string_view name;
    fs::path target;
    std::string bytes;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"new file", dir / "state.json", "{\"v\":1}"},
           {"empty", dir / "empty", ""},
           {"replaces", dir / "old.json", "new"},
           {"missing parents", dir / "a" / "b" / "c.json", "deep"},
           {"several write slices", dir / "big.bin", patterned(600'000)},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomically(c.target, c.bytes));
    EXPECT_EQ(read_file(c.target), c.bytes);
    // Mode 0600 is expected for the replaced old.json as well: the rename puts the new file in its
    // place, so the mode is that of the temporary file.
    struct stat st;
    ASSERT_EQ(::stat(c.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Siblings are looked for in the target's own directory, which for a/b/c.json is the freshly
    // made a/b.
    for (const std::string& name : entries(c.target.parent_path())) {
      EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
    }
  }
}

// A bare name has an empty parent path, which cannot be created or opened as a directory; it has
// to be taken as the working directory.
TEST(WriteFileAtomically, BareRelativeTargetLandsInTheWorkingDirectory) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto written = write_file_atomically("state.json", "x");
  fs::current_path(cwd);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"state.json"});
}

// Each failure names the file and the step, keeps the system error's kind,
// removes the temporary file and leaves the target as it was. A file size
// limit stands in for a full disk: the write is refused, as with ENOSPC.
TEST(WriteFileAtomically, FailureNamesTheFileAndStepAndKeepsTheTarget) {
  TempDir dir;
  fs::create_directory(dir / "taken");
  write_bytes(dir / "taken" / "inside", "kept");
  write_bytes(dir / "plain", "a file");
  write_bytes(dir / "state.json", "old");
  // At 8192 bytes this is over the 4096 byte limit set below, while the 3 byte contents of the
  // other cases stay under it and fail for their own reasons.
  const std::string big(8192, 'x');
  struct Case {
    std::string_view name;
    fs::path target;
    std::string_view bytes;
    ErrorKind kind;
    std::string head, tail;  // the message around the temporary file's unique part
  };
  for (const Case& c : std::initializer_list<Case>{
           {"rename onto a directory", dir / "taken", "new", ErrorKind::is_a_directory,
            "cannot rename " + (dir / "taken").string() + ".tmp.",
            " to " + (dir / "taken").string() + ": " + os_error_text(EISDIR)},
           {"parent is a file", dir / "plain" / "x.json", "new", ErrorKind::not_a_directory,
            "cannot create directory " + (dir / "plain").string() + " for " + (dir / "plain" / "x.json").string() +
                ": " + os_error_text(ENOTDIR),
            ""},
           {"write refused", dir / "state.json", big, ErrorKind::other,
            "cannot write " + (dir / "state.json").string() + ": " + os_error_text(EFBIG), ""},
       }) {
    SCOPED_TRACE(c.name);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    // Lowering the soft limit alone lets the test raise it again without privileges.
    limited.rlim_cur = 4096;
    // By default SIGXFSZ would end the test process. With the signal ignored, a write past the
    // limit fails with EFBIG, which the code can report.
    const auto handler = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limited);
    auto got = write_file_atomically(c.target, c.bytes);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, handler);
    ASSERT_FALSE(got);
    // In this table ErrorKind::other means that the kind is not compared; the refused write is
    // pinned by its message text instead.
    if (c.kind != ErrorKind::other) {
      EXPECT_EQ(got.error().kind(), c.kind);
    }
    const std::string text = got.error().to_string();
    // The size check keeps head and tail from overlapping, so a short message cannot satisfy both
    // with the same characters.
    EXPECT_TRUE(text.starts_with(c.head) && text.ends_with(c.tail) && text.size() >= c.head.size() + c.tail.size())
        << text;
    // The same three names must remain after each case. This catches leftover siblings and also
    // lets the cases share one directory.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"plain", "state.json", "taken"}));
    EXPECT_EQ(read_file(dir / "taken" / "inside"), "kept");
    EXPECT_EQ(read_file(dir / "plain"), "a file");
    EXPECT_EQ(read_file(dir / "state.json"), "old");
  }
}

TEST(CreateTempSibling, SkipsTakenNamesAndNeverFollowsAPlantedLink) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  write_bytes(dir / "victim", "untouched");
  // The link sits on the first name to be tried. An open that followed it would hand out the
  // victim file instead of moving on to another name.
  fs::create_symlink(dir / "victim", temp_file_name_for(target, 42, 100));
  write_bytes(temp_file_name_for(target, 42, 101), "another writer's");

  auto got = create_temp_sibling_from(target, 42, 100);
  ASSERT_TRUE(got) << got.error().to_string();
  // The clock part goes up by one for each taken name: 100 is the link, 101 the other writer's
  // file, so 102 is the first free one.
  EXPECT_EQ(got->path, temp_file_name_for(target, 42, 102));
  struct stat st;
  // Asking the handle and not the path shows that the open descriptor itself belongs to a new,
  // empty, private file.
  ASSERT_EQ(::fstat(got->handle.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(read_file(dir / "victim"), "untouched");
  EXPECT_EQ(read_file(temp_file_name_for(target, 42, 101)), "another writer's");
  EXPECT_TRUE(fs::is_symlink(temp_file_name_for(target, 42, 100)));
}

// A free name gets the whole content; a name that anything holds, a dangling
// link included, is left as it is. Either way no sibling stays behind.
TEST(CreateFileWhole, CreatesOnlyFreeNamesAndLeavesNoSibling) {
  TempDir dir;
  write_bytes(dir / "taken", "theirs");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory(dir / "directory");
  struct Case {
    std::string_view name;
    fs::path target;
    std::string bytes;
    // A taken name is an ordinary outcome: the call succeeds with false. Errors are kept for
    // failures such as a missing parent directory.
    bool created;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"free name", dir / "claim", "state=x pid=1\n", true},
           {"several write slices", dir / "big", patterned(600'000), true},
           {"empty content", dir / "empty", "", true},
           {"a file", dir / "taken", "mine\n", false},
           {"a dangling link", dir / "dangling", "mine\n", false},
           {"a directory", dir / "directory", "mine\n", false},
       }) {
    SCOPED_TRACE(c.name);
    auto got = create_file_whole(c.target, c.bytes);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.created);
    if (c.created) {
      EXPECT_EQ(read_file(c.target), c.bytes);
      struct stat st;
      // lstat looks at the name itself, so a link in its place would not pass for the file.
      ASSERT_EQ(::lstat(c.target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // A link count of 1 shows that no second name, such as a hard-linked temporary sibling,
      // still points to the file.
      EXPECT_EQ(st.st_nlink, 1u);
    }
  }
  EXPECT_EQ(read_file(dir / "taken"), "theirs");
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"big", "claim", "dangling", "directory", "empty", "taken"}));

  // The parent is not created here, unlike in write_file_atomically, and the error carries the
  // bare system text without a path.
  auto missing = create_file_whole(dir / "absent" / "claim", "x\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), os_error_text(ENOENT)) << "the caller names the file";
}

// A writer killed at any moment leaves every name it creates whole or
// absent; only its temporary siblings, named by its pid, may hold a part.
TEST(CreateFileWhole, AWriterKilledAtAnyMomentLeavesNoNameEmptyOrPartial) {
  const std::string content = patterned(600'000);  // three write slices
  // The kill comes trial * 150 microseconds after the first finished file, from 0 up to 3450, so
  // that the trials interrupt the writer at different points.
  for (int trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempDir dir;
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    // Empties the stdio buffers before the fork, so the child holds no copy of pending output that
    // could be printed twice.
    std::fflush(nullptr);
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::close(started[0]);
      // The child leaves this loop by _exit or by the kill, so it does not return into the test
      // runner or run the TempDir destructor on the directory that the parent still checks.
      for (int i = 0;; ++i) {
        if (!create_file_whole(dir / ("claim." + std::to_string(i)), content)) ::_exit(1);
        // One byte after the first file tells the parent that at least claim.0 is finished, so the
        // kill does not come before there is something to check.
        if (i == 0 && ::write(started[1], "x", 1) != 1) ::_exit(2);
      }
    }
    ::close(started[1]);
    char byte;
    // The parent has closed its own write end, so if the child dies early this read returns 0 and
    // the test fails instead of waiting forever.
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::close(started[0]);
    ::usleep(static_cast<useconds_t>(trial * 150));
    ::kill(writer, SIGKILL);
    int status = 0;
    // Waiting for the child to be gone makes the listing below stable. An exit by itself, with
    // code 1 for a failed create or 2 for a failed pipe write, is a test failure.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);
    for (const std::string& name : entries(dir.path())) {
      const size_t tmp = name.find(".tmp.");
      if (tmp != std::string::npos) {
        EXPECT_TRUE(name.substr(tmp).starts_with(".tmp." + std::to_string(writer) + ".")) << name;
      } else {
        EXPECT_TRUE(read_file(dir / name) == content) << name << " holds " << read_file(dir / name).size() << " bytes";
      }
    }
  }
}

// Writers in one process share the pid and may read the same clock value;
// each must still get a file of its own, so the target always holds one
// writer's whole content.
TEST(WriteFileAtomically, ConcurrentWritersInOneProcessNeverShareAFile) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  constexpr int WRITERS = 8;
  constexpr int ROUNDS = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      // Length and letter both identify the writer: writer 3 writes 4099 times 'd'. A mix of two
      // writers' bytes therefore cannot pass the check at the end.
      const std::string content(4096 + w, static_cast<char>('a' + w));
      for (int r = 0; r < ROUNDS; ++r) {
        if (!write_file_atomically(target, content)) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_content = read_file(target);
  ASSERT_GE(final_content.size(), 4096u);
  // The size gives the writer back, as 4099 - 4096 = 3, and the whole content must then be that
  // writer's letter.
  const int w = static_cast<int>(final_content.size()) - 4096;
  EXPECT_EQ(final_content, std::string(4096 + w, static_cast<char>('a' + w)));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"state.json"});
}

TEST(ReadFileGuarded, AbsentIsNotAnError) {
  TempDir dir;
  write_bytes(dir / "f", "12345");
  fs::create_symlink(dir / "f", dir / "link");
  struct Case {
    fs::path path;
    uint64_t limit;
    std::optional<std::string> want;  // bytes; none for absent
    std::string error = {};
  };
  // The limit is inclusive: five bytes pass at 5 and fail at 4. A missing name gives success
  // without a value, but a path that runs through a regular file is an error, and a link is
  // refused even though its target could be read.
  for (const Case& c : std::initializer_list<Case>{
           {dir / "f", 5, "12345"},
           {dir / "gone", 5, std::nullopt},
           {dir / "f", 4, std::nullopt, "source exceeds 4 bytes"},
           {dir / "link", 5, std::nullopt, "source is not a plain regular file"},
           {dir / "f" / "below", 5, std::nullopt, "Not a directory (os error 20)"},
       }) {
    SCOPED_TRACE(c.path.string());
    auto got = read_file_guarded(c.path, c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(DurableWrites, WriteAllAndSyncFilesAndDirectories) {
  TempDir dir;
  const std::string bytes = patterned(600'000);  // more than two write slices
  auto temp = create_temp_sibling(dir / "state");
  ASSERT_TRUE(temp);
  // The order is that of a durable write: content, file sync, close, then the directory, because
  // syncing a file does not by itself make its new directory entry durable.
  ASSERT_TRUE(write_all(temp->handle.get(), bytes));
  ASSERT_TRUE(sync_file(temp->handle.get()));
  ASSERT_TRUE(temp->handle.close());
  EXPECT_EQ(read_file(temp->path), bytes);
  EXPECT_TRUE(sync_directory(dir.path()));

  auto missing = sync_directory(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  EXPECT_EQ(missing.error().to_string(),
            "cannot sync directory " + (dir / "none").string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(sync_directory(temp->path));  // not a directory
  EXPECT_FALSE(write_all(-1, "x"));
}

TEST(RemoveFile, MissingIsSuccessAndOtherFailuresAreReported) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  // The two functions report in opposite ways: discard_file returns a message on failure and
  // nothing on success. The lambdas turn both into true for success, and the unary plus makes them
  // function pointers of one type, as the list needs.
  for (auto remove : {+[](const fs::path& p) { return remove_file_if_exists(p).has_value(); },
                      +[](const fs::path& p) { return !discard_file(p).has_value(); }}) {
    write_bytes(dir / "f", "x");
    EXPECT_TRUE(remove(dir / "f"));
    EXPECT_FALSE(fs::exists(dir / "f"));
    // The second removal finds nothing and must still count as success.
    EXPECT_TRUE(remove(dir / "f"));
    EXPECT_FALSE(remove(dir / "sub"));
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
  }
  auto removed = remove_file_if_exists(dir / "sub");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), ErrorKind::is_a_directory);
  EXPECT_EQ(removed.error().to_string(), "cannot remove " + (dir / "sub").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(discard_file(dir / "sub"),
            "cannot discard " + (dir / "sub").string() + ": Is a directory (os error 21)");
}

TEST(ErrorValues, ShowThePathWithInvalidUtf8Replaced) {
  // Error number 13 must survive the wrapping: the path goes in front of the text and the kind
  // stays permission_denied.
  const Error read = cannot_read_error("/d/caf\xe9.json", Error::os(13));
  EXPECT_EQ(read.to_string(), "cannot read /d/caf\uFFFD.json: Permission denied (os error 13)");
  EXPECT_EQ(read.kind(), ErrorKind::permission_denied);
  EXPECT_EQ(invalid_utf8_path_error().to_string(), "path contains invalid UTF-8 characters");
}

// Computes the edge hash independently of the tested code: eight length bytes, the first 512
// bytes, then the last 512 if the file is longer than that. At 5000 bytes the 3976 in the middle
// are not hashed, so a change there has to show in the times or the change token.
uint64_t expected_edge_hash(const std::string& content) {
  Fnv1a64 h;
  // The length goes in with its low byte first: 513 gives 1, 2 and six zeros.
  for (int i = 0; i < 8; ++i) h.update_u8(static_cast<uint8_t>(uint64_t{content.size()} >> (8 * i)));
  h.update(std::string_view(content).substr(0, 512));
  if (content.size() > 512) h.update(std::string_view(content).substr(content.size() - 512));
  return h.finish();
}

TEST(ProveDataFile, HashesTheLengthAndBothEdges) {
  TempDir dir;
  // The sizes lie around the edge length. At 512 the content is hashed once, at 513 the two edges
  // share 511 bytes, and at 1023 they share one.
  for (size_t size : {0, 1, 512, 513, 1023, 5000}) {
    SCOPED_TRACE(size);
    const std::string content = patterned(size);
    write_bytes(dir / "messages.jsonl", content);
    ASSERT_TRUE(set_mtime(dir / "messages.jsonl", 1'700'000'000, 7));
    // Read after set_mtime, the last change to the file, so the token compared below describes the
    // same state that the proof sees.
    auto seen = lstat_metadata(dir / "messages.jsonl");
    ASSERT_TRUE(seen);

    auto proof = prove_data_file(dir.path(), "messages.jsonl");
    ASSERT_TRUE(proof) << proof.error().to_string();
    EXPECT_EQ(*proof, (DerivedFileProof{"messages.jsonl", size, 1'700'000'000'000'000'007,
                                        metadata_change_token(*seen), expected_edge_hash(content)}));
  }
  // An empty file hashes its eight length bytes only.
  write_bytes(dir / "empty", "");
  // The explicit length 8 is needed, since a view made from the bare literal would end at its
  // first zero byte.
  EXPECT_EQ(prove_data_file(dir.path(), "empty")->edge_hash, fnv1a64(std::string_view("\0\0\0\0\0\0\0\0", 8)));
}

TEST(ProveDataFile, ReportsMissingUnreadableAndPreEpochFiles) {
  TempDir dir;
  write_bytes(dir / "real", "x");
  fs::create_symlink(dir / "real", dir / "corpus.db");
  write_bytes(dir / "old.json", "x");
  // Ten seconds before the epoch cannot be held in the unsigned modified_ns, so the proof is
  // refused.
  ASSERT_TRUE(set_mtime(dir / "old.json", -10));
  const std::string base = dir.path().string();
  struct Case {
    std::string_view name;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"sessions.jsonl", "derived output is missing: " + base + "/sessions.jsonl"},
           {"corpus.db", "cannot read " + base + "/corpus.db: source is not a plain regular file"},
           {"old.json", "invalid mtime for old.json: second time provided was later than self"},
       }) {
    auto got = prove_data_file(dir.path(), c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().to_string(), c.want);
  }
}

TEST(DerivedFileProof, SaturatesModificationTimesBeyondSixtyFourBits) {
  FileEdges edges;
  // These seconds times 1,000,000,000 do not fit in 64 bits; the result stops at UINT64_MAX and
  // does not wrap to a small time.
  edges.modified = {INT64_MAX, 999'999'999};
  auto proof = derived_file_proof("x", edges);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->modified_ns, UINT64_MAX);

  // This is one nanosecond before the epoch, -1 s plus 999,999,999 ns, and is already an error.
  edges.modified = {-1, 999'999'999};
  EXPECT_FALSE(derived_file_proof("x", edges));
}

}  // namespace
}  // namespace quorl
