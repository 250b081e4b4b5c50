/*
 * Runs ser2net under a keeper shell and learns its state from /proc and the log file. The
 * constructor picks a port per device, writes the config, spawns the shell and waits for the ports
 * to listen. Keeper is the write end of the shell's input: once it closes, the shell's read
 * returns and the shell kills ser2net and waits for it. Pid is the shell's and stays above zero
 * only from a successful spawn until Stop, so a second Stop does nothing.
 */
#include "Ser2net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "Await.h"

extern char** environ;

namespace testsupport {

std::uint16_t FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  std::uint16_t port = 0;
  // The port in the address is still 0, which lets the kernel choose one; getsockname then reads
  // the choice back.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  if (port == 0) ADD_FAILURE() << "no free TCP port";
  return port;
}

bool Listening(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is LISTEN. Without this check a mere connection using the port would count too.
    if (local == want && state == "0A") return true;
  }
  return false;
}

const char* TSer2net::Program() { return SER2NET_PATH; }

TSer2net::TSer2net(const std::string& device, TAccepter accepter)
    : TSer2net(std::vector<std::string>{device}, accepter) {}

TSer2net::TSer2net(const std::vector<std::string>& devices, TAccepter accepter) : Kind(accepter) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // Each free port is taken only once ser2net listens, so none may repeat.
    std::uint16_t port = 0;
    for (int tries = 0; tries < 16 && (port == 0 || std::find(Ports.begin(), Ports.end(), port) != Ports.end()); ++tries)
      port = FreeTcpPort();
    Ports.push_back(port);
  }
  PortNumber = Ports.empty() ? 0 : Ports.front();
  // Returning before the spawn leaves Pid at -1, so Running is false and the destructor has
  // nothing to stop.
  if (Dir.Path.empty() || PortNumber == 0) {
    ADD_FAILURE() << "no directory or port for ser2net";
    return;
  }
  const std::string config = Dir / "ser2net.yaml";
  {
    // The stream lives in a block of its own so that the config is flushed and closed before
    // ser2net reads it.
    std::ofstream out(config);
    for (std::size_t i = 0; i < devices.size(); ++i)
      out << "connection: &port" << i << "\n"
          << "  accepter: " << (Kind == TAccepter::ComPort ? "telnet(rfc2217),tcp" : "tcp") << ",127.0.0.1,"
          << Ports[i] << "\n"
          << "  connector: serialdev," << devices[i] << ",9600n81,local\n";
  }
  const std::string log = Dir / "ser2net.log", pidFile = Dir / "ser2net.pid";
  int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // ser2net runs under a small shell that stops it, by its pid, as soon as
  // its input ends: when Stop closes the pipe, or when the test process
  // dies without a word, so no ser2net outlives the test.
  int pipeFds[2];
  // Close-on-exec keeps the write end out of the shell. If the shell held a copy, its read would
  // never see the end of its input.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    if (logFd >= 0) ::close(logFd);
    return;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  if (logFd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, logFd, 1);
    ::posix_spawn_file_actions_adddup2(&actions, logFd, 2);
  }
  // In the foreground, no UUCP lock files, every path the test's own.
  std::vector<std::string> argv{"/bin/sh", "-c",
                                "\"$0\" \"$@\" </dev/null & s=$!; read -r _; kill $s; wait $s", Program(),
                                "-n", "-d", "-u", "-c", config, "-P", pidFile};
  // After sh -c and the script, the first word becomes $0 and the rest $@, so the program and its
  // paths reach ser2net without being quoted into the script.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = ::posix_spawn(&Pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[0]);
  if (logFd >= 0) ::close(logFd);
  if (rc != 0) {
    ::close(pipeFds[1]);
    // A failed spawn leaves the pid unspecified, and Stop must not take it for a child.
    Pid = -1;
    ADD_FAILURE() << "cannot start " << Program() << ": " << std::strerror(rc);
    return;
  }
  Keeper = pipeFds[1];
  // The spawn tells only that the shell started; a bad config or device shows here, with the log
  // in the message. The shell is still kept then, and Stop ends it as usual.
  for (std::uint16_t port : Ports)
    if (!Await([&] { return Listening(port); }, std::chrono::seconds(10)))
      ADD_FAILURE() << "ser2net does not listen on " << port << "; its log:\n" << Log();
}

TSer2net::~TSer2net() { Stop(); }

std::string TSer2net::Url(std::size_t I) const {
  return std::string(Kind == TAccepter::ComPort ? "rfc2217" : "socket") + "://127.0.0.1:" +
         std::to_string(I < Ports.size() ? Ports[I] : 0);
}

void TSer2net::Stop() {
  if (Pid <= 0) return;
  // The shell kills ser2net (SIGTERM) and waits for it; if that has not
  // happened within 5 s, the shell is killed and ser2net with its group.
  int exited = static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0));
  ::close(Keeper);
  Keeper = -1;
  // A pidfd turns readable when its process ends, which puts a time limit on the wait that waitpid
  // lacks. The shell ends after its own wait for ser2net, so its end stands for both.
  pollfd pf{exited, POLLIN, 0};
  if (exited < 0 || ::poll(&pf, 1, 5000) != 1) {
    ADD_FAILURE() << "ser2net did not stop on SIGTERM";
    ::kill(Pid, SIGKILL);
  }
  if (exited >= 0) ::close(exited);
  int status;
  // Reaps the shell on either path, killed or not; a signal caught meanwhile only restarts the
  // wait.
  while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
  }
  Pid = -1;
}

// A log that cannot be opened gives an empty string, so this can be used in a failure message at
// any time.
std::string TSer2net::Log() const {
  std::ifstream in(Dir / "ser2net.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testsupport
