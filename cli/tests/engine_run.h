#pragma once
// Runs the built engine as the front end does: a child process with its own
// environment, standard input from /dev/null (or given bytes), both output
// streams captured.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

// With `stdin_data`, standard input holds those bytes instead of /dev/null.
inline EngineRun run_engine(const std::vector<std::string>& args, const EngineOptions& options = {},
                            const std::optional<std::string>& stdin_data = std::nullopt) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!options.env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{QUORL_ENGINE_BIN};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  if (options.stdout_closed) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  // Standard input from a scratch file, so that any amount of it is there at
  // once and the child never waits for a writer.
  std::string stdin_path = "/dev/null";
  if (stdin_data) {
    char tmpl[] = "/tmp/quorl-engine-stdin-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return {};
    for (size_t done = 0; done < stdin_data->size();) {
      ssize_t n = ::write(fd, stdin_data->data() + done, stdin_data->size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    stdin_path = tmpl;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (stdin_data) ::unlink(stdin_path.c_str());
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  EngineRun run;
  if (rc != 0) {
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return run;
  }

  // Drain both streams together so that neither pipe fills and stalls the child.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = out_pipe[0] >= 0 ? 2 : 1;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) break;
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
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

}  // namespace quorl::testing
