// Starting and watching processes for the tests: the POSIX part of the test
// support.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/support/test_support.h"

// Declared here because POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace tarvimo::testing {

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
namespace {

// Starts `argv` with `env` over this process's environment and the streams
// `actions` sets up; returns the child's id.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const posix_spawn_file_actions_t& actions) {
  std::vector<std::string> environment;
  // An inherited entry is dropped when `env` names the same variable, so the child never sees two
  // values for it: "HOME=/root" is looked up as "HOME", the part before the first '='.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
  }
  for (const auto& [key, value] : env) environment.push_back(key + "=" + value);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Pointers are taken only once `environment` is complete, since a later push_back could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  // args[0] is used as a path, without a search through PATH. posix_spawn returns its error
  // instead of setting errno.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return pid;
}

// Turns a wait status into one number as shells do: exit(2) gives 2, death by SIGKILL (9) gives
// 137.
int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, const fs::path& cwd) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in the order added. With /dev/null as its input, a program
  // that reads standard input meets the end at once instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  pid_t pid = -1;
  try {
    pid = spawn(argv, env, actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends: while it held them, read() would never report the end
  // of the stream and the loop below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);

  ProcessResult result;
  // Both pipes are watched together, because a child blocked on a full error pipe would never
  // finish the output stream if that were read to its end first.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      // poll() ignores a negative descriptor and clears its revents, so a finished stream stays
      // out of the loop. A hang-up also sets revents, and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  // Reaped only after both streams have ended, since a child with output still to write into a
  // full pipe could not exit.
  waitpid(pid, &status, 0);
  result.status = exit_code(status);
  return result;
}

// Sends the streams to files rather than pipes, so the child never blocks waiting for the test to
// read. Earlier contents of both files are discarded.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env,
                                     const fs::path& out)
    : out_(out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string err = out.string() + ".err";
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  try {
    pid_ = spawn(argv, env, actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Rereads the whole file every 10 ms. It does not watch the process, so one that ends without
// printing `piece` still uses up the full limit.
bool BackgroundProcess::wait_for_output(const std::string& piece,
                                        std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(piece) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string BackgroundProcess::output() const { return fs::exists(out_) ? read_file(out_) : ""; }

std::string BackgroundProcess::errors() const {
  const fs::path err = out_.string() + ".err";
  return fs::exists(err) ? read_file(err) : "";
}

void BackgroundProcess::signal(int number) const {
  if (pid_ > 0) kill(pid_, number);
}

int BackgroundProcess::wait() {
  int status = 0;
  waitpid(pid_, &status, 0);
  // The system may reuse the number of a reaped process, so it is forgotten: signal() and the
  // destructor then do nothing, and running() is false.
  pid_ = -1;
  return exit_code(status);
}

// WNOWAIT leaves an ended child unreaped, so wait() can still collect its status. With WNOHANG, a
// child that is still running leaves si_pid at 0.
bool BackgroundProcess::running() const {
  siginfo_t info{};
  return pid_ > 0 &&
         waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

}  // namespace tarvimo::testing
