#pragma once
// Runs the rest of a test as a user whom file permissions bind. The superuser
// reads, lists and removes anything, so a test that needs an unreadable file
// or directory starts with QUORL_RUN_UNPRIVILEGED(): as root (as CI runs) the
// test continues as the user "nobody" until it returns; as anyone else it
// runs as it is. Where no such user can be taken, the test skips and says why.
//
// The switch keeps root as the saved user, so the end of the test can switch
// back; until then the effective user and groups are nobody's and no
// capability is in effect, which is what every permission check looks at.
// glibc applies each change to every thread of the process, so pool threads
// read as the same user as the test.

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace quorl::testing {

class Unprivileged {
 public:
  Unprivileged() {
    if (::geteuid() != 0) return;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r("nobody", &entry, buf.data(), buf.size(), &found) != 0 || !found || entry.pw_uid == 0) {
      skip("permissions do not bind the superuser and there is no user \"nobody\" to run as");
      return;
    }
    const uid_t uid = entry.pw_uid;
    const gid_t gid = entry.pw_gid;

    // The test's temporary directories go into a directory of nobody's own:
    // TMPDIR itself may be writable by root alone.
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorl-nobody-XXXXXX";
    if (::mkdtemp(tmpl.data())) scratch_ = tmpl;
    if (scratch_.empty() || ::chown(tmpl.c_str(), uid, gid) != 0) {
      ADD_FAILURE() << "cannot make a scratch directory for the user nobody: " << tmpl << ": "
                    << std::strerror(errno);
      ready_ = false;
      return;
    }

    const int n = ::getgroups(0, nullptr);
    groups_.resize(n > 0 ? size_t(n) : 0);
    if (n < 0 || ::getgroups(n, groups_.data()) != n || ::getresuid(&uid_[0], &uid_[1], &uid_[2]) != 0 ||
        ::getresgid(&gid_[0], &gid_[1], &gid_[2]) != 0) {
      ADD_FAILURE() << "cannot read the credentials of the test: " << std::strerror(errno);
      ready_ = false;
      return;
    }
    dumpable_ = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, 0) != 0 || ::setresuid(uid, uid, 0) != 0) {
      const int err = errno;
      restore();
      skip("permissions do not bind the superuser and it cannot switch to the user nobody (" +
           std::to_string(uid) + "): " + std::strerror(err));
      return;
    }
    switched_ = true;
    // A change of the effective user clears the dumpable flag, which hands
    // /proc/self to root; keep the process as an ordinary one of nobody's.
    ::prctl(PR_SET_DUMPABLE, dumpable_, 0, 0, 0);
    env_.set("TMPDIR", scratch_.string());
    if (::access(scratch_.c_str(), W_OK | X_OK) != 0) {
      ADD_FAILURE() << "the user nobody cannot reach " << scratch_ << " (" << std::strerror(errno)
                    << "): let others search every directory above it, or set TMPDIR";
      ready_ = false;
    }
  }

  ~Unprivileged() {
    if (switched_) restore();
    std::error_code ec;
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ec);
  }

  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;

  // False when the test must stop here: skipped or failed, as recorded.
  bool ready() const { return ready_; }

 private:
  void skip(const std::string& why) {
    ready_ = false;
    GTEST_SKIP() << why;
  }

  // Every later test would run as the wrong user; nothing can go on.
  void restore() {
    if (::setresuid(uid_[0], uid_[1], uid_[2]) != 0 || ::setresgid(gid_[0], gid_[1], gid_[2]) != 0 ||
        ::setgroups(groups_.size(), groups_.data()) != 0) {
      std::fprintf(stderr, "cannot switch the tests back to the superuser: %s\n", std::strerror(errno));
      std::abort();
    }
    if (dumpable_ >= 0) ::prctl(PR_SET_DUMPABLE, dumpable_, 0, 0, 0);
  }

  bool ready_ = true;
  bool switched_ = false;
  uid_t uid_[3] = {};
  gid_t gid_[3] = {};
  std::vector<gid_t> groups_;
  int dumpable_ = -1;
  std::filesystem::path scratch_;
  ScopedEnv env_;
};

// Runs `make` as the superuser where the test runs unprivileged (root its
// saved user), then gives everything at `made` to the unprivileged user: what
// it copies from files another user owns, which that user cannot copy into
// directories of its own (their modes come along), becomes that user's, as a
// home is its owner's. Elsewhere `make` runs as the test does.
template <typename Make>
void made_by_superuser(const std::filesystem::path& made, Make&& make) {
  uid_t real = 0, effective = 0, saved = 0;
  if (::getresuid(&real, &effective, &saved) != 0 || effective == 0 || saved != 0) {
    make();
    return;
  }
  const gid_t group = ::getegid();
  const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  if (::setresuid(-1, 0, -1) != 0) {
    ADD_FAILURE() << "cannot switch back to the superuser: " << std::strerror(errno);
    return;
  }
  // Back to the unprivileged user however `make` ends.
  struct Back {
    uid_t user;
    int dumpable;
    ~Back() {
      if (::setresuid(-1, user, -1) != 0) {
        std::fprintf(stderr, "cannot switch back to the unprivileged user: %s\n", std::strerror(errno));
        std::abort();
      }
      if (dumpable >= 0) ::prctl(PR_SET_DUMPABLE, dumpable, 0, 0, 0);
    }
  } back{effective, dumpable};
  make();
  std::error_code ec;
  auto own = [&](const std::filesystem::path& p) {
    if (::lchown(p.c_str(), effective, group) != 0)
      ADD_FAILURE() << "cannot hand " << p << " over: " << std::strerror(errno);
  };
  own(made);
  using Walk = std::filesystem::recursive_directory_iterator;
  for (auto it = Walk(made, ec); !ec && it != Walk(); it.increment(ec)) own(it->path());
  if (ec) ADD_FAILURE() << "cannot list " << made << ": " << ec.message();
}

}  // namespace quorl::testing

// Continues the test as an unprivileged user until it returns (see above).
#define QUORL_RUN_UNPRIVILEGED()                  \
  ::quorl::testing::Unprivileged quorl_unprivileged_; \
  if (!quorl_unprivileged_.ready()) return
