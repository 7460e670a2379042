// kimi.json that cannot be read (over its size cap, or not UTF-8), through
// the built engine on a copy of the sample home. The sessions it would name
// a project for keep their last good rows; where there are none, as on a
// first run, they are published under the project "kimi" rather than
// blocking every agent. The home never changes.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
#include "sample_home.h"
#include "published_rows.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

struct Broken {
  std::string name;
  std::string settings;
};
const std::vector<Broken> BROKEN = {
    {"9 MiB", std::string(9 * 1024 * 1024, ' ') + R"({"work_dirs": []})"},
    {"not UTF-8", "{\"work_dirs\": [{\"path\": \"/Users/demo/\xff\"}]}"},
};

class KimiSettings : public SampleHomeTest {
 protected:
  void SetUp() override {
    SampleHomeTest::SetUp();
    good_ = read_file(settings());
  }

  fs::path settings() const { return home_ / ".kimi/kimi.json"; }
  std::string warning() const { return "  ! kimi: skipping " + settings().string() + ": "; }

  std::string good_;
};

TEST_F(KimiSettings, AFirstRunPublishesKimiSessionsUnderKimi) {
  TempDir plain;
  ASSERT_EQ(run({"index"}, plain.path()).status, 0);
  const std::map<std::string, size_t> all = rows_by_agent(plain / "messages.jsonl");
  std::vector<std::string> want;
  for (const std::string& row : sessions_and_projects(plain / "messages.jsonl", "kimi"))
    want.push_back(row.substr(0, row.find(' ')) + " kimi");
  ASSERT_FALSE(want.empty());

  for (const Broken& b : BROKEN) {
    SCOPED_TRACE(b.name);
    write_bytes(settings(), b.settings);
    const std::string before = store_fingerprint(home_.path());
    TempDir data;
    EngineRun index = run({"index"}, data.path());
    ASSERT_EQ(index.status, 0) << index.err;
    EXPECT_NE(index.err.find(warning()), std::string::npos) << index.err;
    EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), all);
    EXPECT_EQ(sessions_and_projects(data / "messages.jsonl", "kimi"), want);
    EXPECT_EQ(store_fingerprint(home_.path()), before);
  }
}

TEST_F(KimiSettings, APublishedProjectIsKept) {
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::vector<std::string> published = sessions_and_projects(data / "messages.jsonl", "kimi");
  ASSERT_FALSE(published.empty());
  ASSERT_EQ(published[0].substr(published[0].find(' ')), " notes-app");

  for (const Broken& b : BROKEN) {
    SCOPED_TRACE(b.name);
    write_bytes(settings(), b.settings);
    EngineRun index = run({"index"}, data.path());
    ASSERT_EQ(index.status, 0) << index.err;
    EXPECT_NE(index.err.find(warning()), std::string::npos) << index.err;
    EXPECT_EQ(sessions_and_projects(data / "messages.jsonl", "kimi"), published);
  }

  // Readable again: the run is clean and the projects are as before.
  write_bytes(settings(), good_);
  EngineRun back = run({"index"}, data.path());
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(sessions_and_projects(data / "messages.jsonl", "kimi"), published);
  EXPECT_FALSE(fs::exists(data / ".source-health.json"));
}

}  // namespace
}  // namespace quorl::testing
