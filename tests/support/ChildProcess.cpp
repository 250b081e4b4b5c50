/*
 * Starts a program with pipes on its standard input and output, exchanges lines with it and
 * collects its wait status. The constructor keeps the parent's pipe ends, which reading and
 * writing then use. Status is filled by whichever of Wait and Kill reaps the child; after that
 * neither touches the process number again, as the system may have given it to another process.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "ExitWatch.h"
#include "FdIo.h"
#include "os/PipeWrite.h"

extern char** environ;

namespace testsupport {

TChildProcess::TChildProcess(const std::vector<std::string>& argv, int standardError) {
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
  if (standardError >= 0) ::posix_spawn_file_actions_adddup2(&actions, standardError, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = ::posix_spawn(&Child, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Only the parent's ends remain open here. If the parent kept out[1], its reads would never see
  // the end of the child's output.
  Input = in[1];
  Output = out[0];
  if (rc != 0) {
    // With -1 Wait and Kill do nothing, so the missing Exit is never used; the pipe ends are still
    // closed by the destructor.
    Child = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return;
  }
  Exit = std::make_unique<TExitWatch>(Child);
}

TChildProcess::~TChildProcess() {
  Kill();
  CloseInput();
  if (Output >= 0) ::close(Output);
}

std::optional<std::string> TChildProcess::ReadLine(std::chrono::milliseconds deadline) {
  return testsupport::ReadLine(Output, Pending, deadline);
}

bool TChildProcess::WriteLine(const std::string& line) {
  if (Input < 0) return false;
  // A child that has ended is a failed write here, not the end of the test.
  std::string whole = line + "\n";
  std::size_t done = 0;
  while (done < whole.size()) {
    // A pipe may take only part of the line, so each turn offers the rest.
    iovec piece{whole.data() + done, whole.size() - done};
    ssize_t n = pelcomm::os::WriteWithoutSigpipe(Input, &piece, 1);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void TChildProcess::CloseInput() {
  if (Input >= 0) ::close(Input);
  Input = -1;
}

std::optional<int> TChildProcess::Wait(std::chrono::milliseconds deadline) {
  if (Status || Child <= 0) return Status;
  Exit->Await(deadline);
  int status = 0;
  // WNOHANG keeps the deadline: a child still running leaves Status empty, and Wait can be called
  // again.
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
