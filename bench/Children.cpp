/*
 * Starts child processes, reads the first line a reader prints and reaps children once they end.
 * TReaders builds on the three functions: it spawns one reader at a time and waits for its line,
 * which becomes its device name, before it starts the next.
 */
#include "Children.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "Probe.h"

extern char** environ;

namespace bench {

TChild Spawn(const std::vector<std::string>& args, bool readOut) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps both ends out of children spawned later; the dup2 onto 1 makes a copy
  // without that flag.
  if (readOut && ::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (readOut)
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  TChild c;
  const int rc = ::posix_spawn(&c.Pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, a child that dies gives FirstLine an end of file at once
  // instead of a wait to the deadline.
  if (readOut) {
    ::close(pipeFds[1]);
    c.Out = pipeFds[0];
  }
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return c;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FirstLine(int fd) {
  std::string line;
  const double end = NowS() + 10;
  // The ten seconds cover the whole line, however many reads it takes; what follows the newline in
  // the last read is dropped.
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>((end - NowS()) * 1000);
    if (left <= 0 || ::poll(&p, 1, left) <= 0) throw std::runtime_error("cardsim did not start");
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("cardsim ended before it started");
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

TReaders::TReaders(std::size_t count, const std::vector<std::string>& options) {
  std::vector<std::string> args = {CARDSIM_PATH};
  args.insert(args.end(), options.begin(), options.end());
  try {
    for (std::size_t i = 0; i < count; ++i) {
      // The child is in Children before FirstLine can throw, so Stop in the handler reaps it too;
      // the destructor does not run when the constructor throws.
      Children.push_back(Spawn(args, true));
      Names.push_back(FirstLine(Children.back().Out));
    }
  } catch (...) {
    Stop();
    throw;
  }
}

TReaders::~TReaders() { Stop(); }

void TReaders::Stop() {
  for (const TChild& c : Children) {
    ::kill(c.Pid, SIGTERM);
    WaitFor(c.Pid);
    ::close(c.Out);
  }
  Children.clear();
}

}  // namespace bench
