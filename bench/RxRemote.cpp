// Receiving from a port on another machine: a ser2net of the bench's own
// in front of a pseudo-terminal, serving it both as rfc2217:// and as
// socket://; the component on each, beside a plain C reader of socket://.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Cost.h"
#include "Figures.h"
#include "Probe.h"
#include "Stream.h"

// Measures receiving over loopback TCP from a serial server that is started for the purpose and
// fed through a pseudo-terminal. A reader connects, waits until the server has set the line up,
// and only then starts the feeder. Throughput, CPU time and system calls are taken around the
// transfer, with the feeder's CPU subtracted. Each reader gets a fresh terminal and server, and
// the medians over the rounds go to the report. Without an executable server the figures are
// skipped.
extern char** environ;

namespace bench {

namespace {

// Binds to port 0, which makes the kernel choose a number, and reads the choice back. The socket
// is closed again so that the server can bind the port itself.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  Require(port != 0, "no free TCP port");
  return port;
}

// Returns a connected descriptor that the caller must close, or -1 on failure.
int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// True while something listens on 127.0.0.1:port (from /proc/net/tcp).
bool Listening(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is LISTEN; a connection that merely uses the same local port has another state and
    // does not match.
    if (local == want && state == "0A") return true;
  }
  return false;
}

// ser2net in the foreground with a configuration of ours, stopped by its pid.
class TServer {
 public:
  // Returns once both ports are listening, so a caller may connect straight away.
  explicit TServer(const std::string& device) : ComPort(FreePort()), Raw(FreePort()) {
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char dir[] = "/tmp/pelcomm-bench-XXXXXX";
    Require(::mkdtemp(dir) != nullptr, "no temporary directory");
    Dir = dir;
    {
      // The inner block closes the file, and so flushes it, before the server is started to read
      // it.
      std::ofstream out(Dir + "/ser2net.yaml");
      out << "connection: &telnet\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << ComPort
          << "\n  connector: serialdev," << device << ",9600n81,local\n"
          << "connection: &raw\n  accepter: tcp,127.0.0.1," << Raw << "\n  connector: serialdev," << device
          << ",9600n81,local\n";
    }
    std::string config = Dir + "/ser2net.yaml", pid = Dir + "/ser2net.pid";
    std::vector<std::string> argv{"/usr/sbin/ser2net", "-n", "-d", "-u", "-c", config, "-P", pid};
    std::vector<char*> args;
    // The pointers lead into the strings of argv, so the loop takes references and argv must stay
    // unchanged until the spawn. The list has to end with a null pointer.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The error comes back as the return value and not through errno, and after a failure the pid
    // is unspecified, hence the reset to -1.
    int rc = ::posix_spawn(&Pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) Pid = -1;
    Require(rc == 0, "cannot start ser2net");
    // Never by connecting: a connection opens the device, and ser2net
    // answers the next one that it is in use until that has closed.
    for (int i = 0; i < 1000; ++i) {
      // Up to 1000 looks 10 ms apart, about ten seconds, before giving up.
      if (Listening(ComPort) && Listening(Raw)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("ser2net does not listen");
  }
  ~TServer() {
    // The guard matters: kill with -1 would signal every process this user may signal. Waiting for
    // the exit reaps the child and means the server is gone before its files are removed, and the
    // directory must be empty for rmdir.
    if (Pid > 0) {
      ::kill(Pid, SIGTERM);
      ::waitpid(Pid, nullptr, 0);
    }
    ::unlink((Dir + "/ser2net.yaml").c_str());
    ::unlink((Dir + "/ser2net.pid").c_str());
    ::rmdir(Dir.c_str());
  }
  pid_t Process() const { return Pid; }
  // Ports for the rfc2217 and the plain TCP connection, chosen before the configuration that names
  // them is written.
  const std::uint16_t ComPort, Raw;

 private:
  std::string Dir;
  pid_t Pid = -1;
};

// ser2net opens the device once a connection is up, and bytes written
// before it has set the line up may be flushed. A terminal's settings read
// through the master are the slave's: raw mode there says it is done.
void AwaitServerOpened(int master) {
  // Tries for about five seconds, 1000 times 5 ms, and then goes on either way.
  for (int i = 0; i < 1000; ++i) {
    termios t{};
    if (::tcgetattr(master, &t) == 0 && !(t.c_lflag & ICANON)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A short margin after raw mode is seen, before the caller lets bytes flow.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

double ServerCpuS(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  // The first field is the time spent on the CPU in nanoseconds. It stays 0 when the file cannot
  // be read.
  unsigned long long ns = 0;
  in >> ns;
  return static_cast<double>(ns) * 1e-9;
}

// A value of -1 marks a figure that was not measured, as opposed to a true zero.
struct TRemoteRun {
  double MiBs = 0, CpuSPerGiB = 0, EagainPerWake = -1;  // recv told EAGAIN
  double ServerBusy = 0;  // ser2net's CPU over the time: 1 is one core
  double SyscallsPerKiB = -1;  // of the reading threads
};

// Turns raw counts into rates and refuses an empty run, which would divide by zero. A negative
// recvs or no waits leaves EagainPerWake at -1; 50 refusals over 200 waits give 0.25.
TRemoteRun Finish(std::uint64_t bytes, double seconds, double cpuS, double recvs, double waits) {
  Require(bytes > 0 && seconds > 0, "the remote reader took nothing");
  TRemoteRun r{static_cast<double>(bytes) / MiB / seconds, cpuS / (static_cast<double>(bytes) / GiB), -1};
  if (recvs >= 0 && waits > 0) r.EagainPerWake = recvs / waits;
  return r;
}

// The component's receive worker, counted once it runs.
TRemoteRun Component(TServer& server, int master, const std::string& url, std::uint64_t total, double capS) {
  pelcomm::TPelComm32 port;
  PrepareComponent(port);
  port.Device = url;
  TPump pump;
  TStreamCheck check;
  std::uint64_t got = 0;
  port.OnReceiveData = [&](const void* buffer, std::uint16_t length) {
    check.Feed(static_cast<const std::uint8_t*>(buffer), length);
    got += length;
    if (got >= total) pump.Wake();
  };
  Require(port.OpenPort(), "OpenPort failed for " + url);
  // The worker exists only once the port is open, so its thread id and the counters on it come
  // after OpenPort.
  pid_t rx = WorkerTid("pelcomm-rx");
  // The first counter takes just the receives that ended in EAGAIN, the second the waits; their
  // quotient tells how often a wake-up ends in a read that finds nothing.
  TSyscallCounter recvs(rx, "recvfrom", EAGAIN), waits(rx, "ppoll");
  TSyscallCounter workerCalls(rx), guiCalls(static_cast<pid_t>(::gettid()));
  AwaitServerOpened(master);
  // Counts from opening the port and waiting for the server are left out by subtracting these
  // starting values.
  long long recvs0 = recvs.Count(), waits0 = waits.Count(), calls0 = workerCalls.Count() + guiCalls.Count();
  TFeeder feeder(master, total);
  double cpu0 = ProcessCpuS(), server0 = ServerCpuS(server.Process()), t0 = NowS();
  feeder.Start();
  for (std::uint64_t seen = 0; got < total; seen = got) {
    double left = t0 + capS - NowS();
    if (left <= 0) break;
    // Also returns on a wrong byte, so a broken stream ends the run early and is reported below
    // with its position.
    pump.Until([&] { return got >= total || !check.Ok(); }, std::min(left, 5.0));
    if (!check.Ok()) break;
    // No new byte in a whole turn, normally five seconds, is a stall. Reaching the cap is not an
    // error; the bytes received by then are measured.
    if (got < total && got == seen) throw std::runtime_error(url + " stalled at " + std::to_string(got));
  }
  double t1 = NowS(), cpu1 = ProcessCpuS();
  // Read before the feeder is stopped, to cover the same span as the elapsed time.
  double serverCpu = ServerCpuS(server.Process()) - server0;
  long long recvs1 = recvs.Count(), waits1 = waits.Count(), calls1 = workerCalls.Count() + guiCalls.Count();
  feeder.Stop();
  // The join has to come before the feeder's CPU time is used below.
  feeder.Join();
  port.ClosePort();
  Require(check.Ok(), url + " delivered a wrong byte near " + std::to_string(check.Position()));
  TRemoteRun r = Finish(got, t1 - t0, cpu1 - cpu0 - feeder.CpuS(),
                        recvs.Valid() ? static_cast<double>(recvs1 - recvs0) : -1.0,
                        waits.Valid() ? static_cast<double>(waits1 - waits0) : -1.0);
  // 1.5 s of server CPU in a 2 s run is 0.75 of a core.
  r.ServerBusy = serverCpu / (t1 - t0);
  // Needs both counters, as the sum covers the worker and the GUI thread. For example, 2048 calls
  // for 1 MiB are 2 per KiB.
  if (workerCalls.Valid() && guiCalls.Valid()) r.SyscallsPerKiB = static_cast<double>(calls1 - calls0) / (got / 1024.0);
  return r;
}

// A plain C reader of socket://: poll and recv of 64 KiB.
TRemoteRun Plain(TServer& server, int master, std::uint64_t total, double capS) {
  int fd = Connect(server.Raw);
  Require(fd >= 0, "cannot connect to socket://");
  // Connecting is what makes the server open the device, so this wait follows Connect and precedes
  // the feeder.
  AwaitServerOpened(master);
  std::vector<std::uint8_t> buffer(64 * 1024);
  TStreamCheck check;
  std::uint64_t got = 0;
  TFeeder feeder(master, total);
  // Counts this thread alone; the feeder's writes are not in it.
  TSyscallCounter calls(static_cast<pid_t>(::gettid()));
  long long calls0 = calls.Count();
  double cpu0 = ProcessCpuS(), t0 = NowS();
  feeder.Start();
  while (got < total && NowS() < t0 + capS) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 5000) <= 0) break;
    // Never blocks, so the time cap is looked at again after each poll; an empty socket goes back
    // to the poll.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A closed connection or an error just ends the loop with the bytes so far, while a wrong byte
    // is caught by the check below.
    if (n <= 0 || !check.Feed(buffer.data(), static_cast<std::size_t>(n))) break;
    got += static_cast<std::uint64_t>(n);
  }
  double t1 = NowS(), cpu1 = ProcessCpuS();
  long long calls1 = calls.Count();
  feeder.Stop();
  feeder.Join();
  ::close(fd);
  Require(check.Ok(), "the plain socket reader got a wrong byte");
  TRemoteRun r = Finish(got, t1 - t0, cpu1 - cpu0 - feeder.CpuS(), -1, -1);
  if (calls.Valid()) r.SyscallsPerKiB = static_cast<double>(calls1 - calls0) / (got / 1024.0);
  return r;
}

}  // namespace

void BenchRemote(const TSizes& z, TReport& r) {
  if (::access("/usr/sbin/ser2net", X_OK) != 0) {
    std::fprintf(Log, "  no ser2net: the remote figures are left out\n");
    return;
  }
  // A quarter of the transmit size, shared by the three readers as their target.
  const std::uint64_t total = z.TxBytes / 4;
  std::vector<double> telnet, raw, plain, ratio, telnetCpu, rawCpu, plainCpu, eagainPerWake, busy, telnetCalls,
      plainCalls;
  for (int i = 0; i < z.RxRounds; ++i) {
    // Each reader on a line and a server of its own: what one left in
    // flight at its cap would come first to the next.
    auto component = [&](bool telnet) {
      // Declared before the server so that it is destroyed after it: the server stops while its
      // device still exists.
      TPty pty;
      TServer server(pty.SlavePath());
      std::string url = telnet ? "rfc2217://127.0.0.1:" + std::to_string(server.ComPort)
                               : "socket://127.0.0.1:" + std::to_string(server.Raw);
      return Component(server, pty.Master(), url, total, z.RxCapS * 2);
    };
    // The two runs follow each other, so they do not compete for the machine.
    TRemoteRun t = component(true), s = component(false);
    TPty pty;
    TServer server(pty.SlavePath());
    TRemoteRun p = Plain(server, pty.Master(), total, z.RxCapS * 2);
    std::fprintf(Log,
                 "  remote round %d: rfc2217 %.0f MiB/s %.1f s/GiB %.2f EAGAIN/wake %.2f calls/KiB, ser2net %.2f cores; "
                 "socket %.0f MiB/s %.1f s/GiB; plain socket %.0f MiB/s %.1f s/GiB %.2f calls/KiB\n",
                 i + 1, t.MiBs, t.CpuSPerGiB, t.EagainPerWake, t.SyscallsPerKiB, t.ServerBusy, s.MiBs, s.CpuSPerGiB,
                 p.MiBs, p.CpuSPerGiB, p.SyscallsPerKiB);
    telnet.push_back(t.MiBs);
    raw.push_back(s.MiBs);
    plain.push_back(p.MiBs);
    // The rfc2217 rate over the component's own socket rate in the same round, which shows what
    // the telnet layer costs.
    ratio.push_back(t.MiBs / s.MiBs);
    telnetCpu.push_back(t.CpuSPerGiB);
    rawCpu.push_back(s.CpuSPerGiB);
    plainCpu.push_back(p.CpuSPerGiB);
    // Unmeasured rounds are dropped here, and the figure is left out of the report when none
    // remain.
    if (t.EagainPerWake >= 0) eagainPerWake.push_back(t.EagainPerWake);
    busy.push_back(t.ServerBusy);
    telnetCalls.push_back(t.SyscallsPerKiB);
    plainCalls.push_back(p.SyscallsPerKiB);
  }
  r.Set("remote_rfc2217_mib_s", Median(telnet));
  r.Set("remote_socket_mib_s", Median(raw));
  r.Set("remote_plain_socket_mib_s", Median(plain));
  r.Set("remote_rfc2217_ratio", Median(ratio));
  r.Set("remote_rfc2217_cpu_s_per_gib", Median(telnetCpu));
  r.Set("remote_socket_cpu_s_per_gib", Median(rawCpu));
  r.Set("remote_plain_socket_cpu_s_per_gib", Median(plainCpu));
  r.Set("remote_server_cores_busy", Median(busy));
  // The call counts keep their -1 entries, so a negative median means they could not be measured
  // and the key is not written.
  if (Median(telnetCalls) >= 0) r.Set("syscalls_per_kib_remote", Median(telnetCalls));
  if (Median(plainCalls) >= 0) r.Set("syscalls_per_kib_remote_plain", Median(plainCalls));
  if (!eagainPerWake.empty()) r.Set("remote_eagain_per_wake", Median(eagainPerWake));
}

}  // namespace bench
