#pragma once
// Runs the built engine as the front end does: a child process with its own
// environment, standard input from /dev/null (or fed from given bytes), both
// output streams captured.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quorl::testing {

struct EngineRun {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct EngineOptions {
  std::map<std::string, std::string> env;  // set (or replaced) in the child
  bool stdout_closed = false;              // standard output is a pipe nobody reads
};

struct EngineInput {
  // Standard input: these bytes through a pipe, closed after the last one
  // (or as soon as the engine stops reading); /dev/null when not set.
  std::optional<std::string> stdin_bytes;
  std::optional<std::filesystem::path> cwd;  // the child's working directory
};

// Runs `prefix` (a program looked up on PATH and its arguments, such as a
// tracer; empty for none), then the engine with `args`.
inline EngineRun run_engine_under(const std::vector<std::string>& prefix, const std::vector<std::string>& args,
                                  const EngineOptions& options = {}, const EngineInput& input = {}) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!options.env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = prefix;
  argv_strings.push_back(QUORL_ENGINE_BIN);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  if (input.stdin_bytes && ::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
  if (options.stdout_closed) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input.stdin_bytes)
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (input.cwd) posix_spawn_file_actions_addchdir_np(&actions, input.cwd->c_str());
  // The child starts with the default SIGPIPE action whatever this process does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  EngineRun run;
  if (rc != 0) {
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    return run;
  }

  // Feed standard input and drain both output streams together so that no
  // pipe fills and stalls either side. A child that stops reading closes its
  // end: the write then fails with EPIPE, which must not kill this process.
  struct sigaction ignore {}, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  size_t fed = 0;
  if (in_pipe[1] >= 0) {
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    if (input.stdin_bytes->empty()) {
      ::close(in_pipe[1]);
      in_pipe[1] = -1;
    }
  }
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = out_pipe[0] >= 0 ? 2 : 1;
  while (open_count > 0) {
    if (::poll(fds, 3, -1) < 0) break;
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const std::string& in = *input.stdin_bytes;
      ssize_t n = ::write(fds[2].fd, in.data() + fed, in.size() - fed);
      if (n > 0) fed += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) fed = in.size();
      if (fed == in.size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  if (fds[2].fd >= 0) ::close(fds[2].fd);
  ::sigaction(SIGPIPE, &saved, nullptr);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

inline EngineRun run_engine(const std::vector<std::string>& args, const EngineOptions& options = {},
                            const EngineInput& input = {}) {
  return run_engine_under({}, args, options, input);
}

}  // namespace quorl::testing
