#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace testsupport {

TChildProcess::TChildProcess(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);  // dup2 clears close-on-exec
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = ::posix_spawn(&Child, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  Input = in[1];
  Output = out[0];
  if (rc != 0) {
    Child = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
  }
}

TChildProcess::~TChildProcess() {
  Kill();
  CloseInput();
  if (Output >= 0) ::close(Output);
}

std::optional<std::string> TChildProcess::ReadLine(std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (auto nl = Pending.find('\n'); nl != std::string::npos) {
      std::string line = Pending.substr(0, nl);
      Pending.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (Output < 0 || left.count() <= 0) return std::nullopt;
    pollfd pf{Output, POLLIN, 0};
    int ready = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[256];
    ssize_t n = ::read(Output, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    Pending.append(buffer, static_cast<std::size_t>(n));
  }
}

void TChildProcess::CloseInput() {
  if (Input >= 0) ::close(Input);
  Input = -1;
}

std::optional<int> TChildProcess::Wait(std::chrono::milliseconds deadline) {
  if (Status || Child <= 0) return Status;
  // A pidfd becomes readable when the child ends: sleep on it, not on a timer.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, Child, 0));
  if (pidfd >= 0) {
    pollfd pf{pidfd, POLLIN, 0};
    while (::poll(&pf, 1, static_cast<int>(deadline.count())) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
  }
  int status = 0;
  if (::waitpid(Child, &status, WNOHANG) == Child) Status = status;
  return Status;
}

void TChildProcess::Kill() {
  if (Child > 0 && !Status) {
    ::kill(Child, SIGKILL);
    int status = 0;
    if (::waitpid(Child, &status, 0) == Child) Status = status;
  }
}

}  // namespace testsupport
