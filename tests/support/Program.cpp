/*
 * Starts a child with posix_spawn, its output on close-on-exec pipes, and follows it to its end.
 * The constructor keeps the read ends, which the line readers and Drain share together with the
 * text still pending. Wait is the one place that stores a wait status, and a stored status means
 * the child is reaped: Signal, Drain and the destructor send nothing to the pid after that.
 */
#include "Program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "ExitWatch.h"

extern char** environ;

namespace testsupport {

std::vector<std::string> ChangedEnvironment(const std::vector<TEnvChange>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // The "=" belongs to the comparison: a change of HOME must not also drop HOMEDIR=/x.
    for (const TEnvChange& c : changes)
      replaced = replaced || entry.starts_with(c.Name + "=");
    if (!replaced) env.push_back(entry);
  }
  // A change without a value was only filtered out above, so the child sees no such variable, not
  // an empty one.
  for (const TEnvChange& c : changes)
    if (c.Value) env.push_back(c.Name + "=" + *c.Value);
  return env;
}

void SignalsAtTheirDefaults(posix_spawnattr_t& attr) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  // A blocked or ignored signal would stay so across the exec, hence both the mask and the
  // dispositions. Neither takes effect without its flag.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

TProgram::TProgram(const std::string& path, std::vector<std::string> args, const std::vector<TEnvChange>& env,
                   int standardOutput, int standardError) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies on 1 and 2 lose close-on-exec and survive the exec, while the pipes' own
  // descriptors close in the child.
  posix_spawn_file_actions_adddup2(&fa, standardOutput >= 0 ? standardOutput : out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, standardError >= 0 ? standardError : err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  SignalsAtTheirDefaults(attr);

  args.insert(args.begin(), path);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change between here and the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = ChangedEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&Pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // The write ends had to be closed here first: a copy left in the test would keep its own reads
  // from ever reaching the end of the output.
  Out = out[0];
  Err = err[0];
  if (standardOutput >= 0) {
    ::close(Out);
    Out = -1;
  }
  if (standardError >= 0) {
    ::close(Err);
    Err = -1;
  }
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << path << ": " << std::strerror(rc);
    Pid = -1;
    return;
  }
  Exit = std::make_unique<TExitWatch>(Pid);
}

TProgram::~TProgram() {
  if (Pid > 0 && !Status) {
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, nullptr, 0);
  }
  for (int fd : {Out, Err})
    if (fd >= 0) ::close(fd);
}

std::optional<int> TProgram::Wait(std::chrono::milliseconds deadline) {
  if (Status || Pid <= 0) return Status;
  // waitpid has no time limit, so it is called only after the watch has reported the end.
  if (!Exit->Await(deadline)) return std::nullopt;
  int st = 0;
  if (::waitpid(Pid, &st, 0) != Pid) return std::nullopt;
  Status = st;
  return Status;
}

// Gives the pending text first, then the pipe up to its end or an error; with fd -1 only the
// pending text. It ends the child, so call it after any exchange with it.
std::string TProgram::Drain(int fd, std::string& pending) {
  if (!Wait(std::chrono::milliseconds(0)) && Pid > 0) {
    ::kill(Pid, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  std::string text = std::move(pending);
  pending.clear();
  char buf[4096];
  ssize_t n;
  while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

std::string TProgram::RestOfOut() { return Drain(Out, OutPending); }
std::string TProgram::Errors() { return Drain(Err, ErrPending); }

void TProgram::Signal(int sig) {
  if (Pid > 0 && !Status) ::kill(Pid, sig);
}

void TProgram::CloseOutput() {
  if (Out >= 0) ::close(Out);
  Out = -1;
  OutPending.clear();
}

bool ExitedWith(std::optional<int> status, int code) {
  // The raw status is not the code: on Linux exit code 3 arrives as 768. A death by signal is
  // false for every code.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string StatusText(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) {
    // The abbreviation comes without its prefix, "KILL" for SIGKILL, and is null for a number
    // without a name.
    const char* name = ::sigabbrev_np(WTERMSIG(*status));
    return std::string("SIG") + (name ? name : "?");
  }
  return "status " + std::to_string(*status);
}

}  // namespace testsupport
