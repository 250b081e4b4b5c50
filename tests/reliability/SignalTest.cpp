// A program's own signal handlers interrupt the workers' system calls at
// any point: every wait and transfer goes on where it was, and nothing is
// lost, reordered or reported as a failure.
#include <dirent.h>
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Await.h"
#include "ComponentHarness.h"
#include "PortFixture.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The threads of this process with one of these names.
std::vector<int> ThreadsNamed(const std::vector<std::string>& names) {
  std::vector<int> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return tids;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    for (const std::string& n : names)
      if (name == n) tids.push_back(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return tids;
}

// SIGUSR1 caught by a handler that does nothing, installed without
// SA_RESTART, so every system call it interrupts fails with EINTR.
class TCaughtSignal {
 public:
  TCaughtSignal() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    ::sigemptyset(&sa.sa_mask);
    Installed = ::sigaction(SIGUSR1, &sa, &Old) == 0;
  }
  ~TCaughtSignal() {
    if (Installed) ::sigaction(SIGUSR1, &Old, nullptr);
  }
  bool Installed;

 private:
  struct sigaction Old {};
};

std::vector<unsigned char> Pattern(std::size_t size, unsigned seed) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + seed) & 0xFF);
  return bytes;
}

}  // namespace

TEST(Signals, InterruptedWorkersCarryOnWithNothingLost) {
  TCaughtSignal caught;
  ASSERT_TRUE(caught.Installed);
  TNoRealPorts noPorts;
  TPtyPair pty;
  pelcomm::TPelComm32 comm;
  TReceived got(comm);
  ASSERT_TRUE(OpenOn(comm, pty));
  const std::vector<int> workers = ThreadsNamed({"pelcomm-rx", "pelcomm-tx"});
  ASSERT_EQ(workers.size(), 2u);

  // Signals at a steady pace for as long as the traffic runs, asleep or busy.
  std::atomic<bool> done{false};
  std::atomic<int> delivered{0};
  std::thread signaller([&] {
    while (!done) {
      for (int tid : workers)
        if (::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1) == 0) ++delivered;
      std::this_thread::sleep_for(200us);
    }
  });
  // The traffic may be over in a few ms: it starts once the signals do.
  EXPECT_TRUE(Await([&] { return delivered.load() > 0; }, 10s)) << "no signal reached the workers";

  const std::vector<unsigned char> in = Pattern(256 * 1024, 1);
  for (std::size_t at = 0; at < in.size(); at += 4096) {
    pty.Write(in.data() + at, std::min<std::size_t>(4096, in.size() - at));
    QCoreApplication::processEvents();  // the blocks go on to the handler meanwhile
  }
  bool arrived = Await([&] { return got.ByteCount >= in.size(); }, 30s);

  const std::vector<unsigned char> out = Pattern(64 * 1024, 2);
  comm.ReceDelay = 0;
  for (std::size_t at = 0; at < out.size(); at += 2048)
    ASSERT_TRUE(comm.SendData(out.data() + at, 2048));
  std::vector<unsigned char> echoed = pty.ReadExactly(out.size(), 30s);

  done = true;
  signaller.join();
  EXPECT_GT(delivered.load(), 0);
  ASSERT_TRUE(arrived) << got.ByteCount << " of " << in.size() << " bytes arrived";
  EXPECT_EQ(got.AllBytes(), std::string(in.begin(), in.end()));
  EXPECT_EQ(echoed, out);
  EXPECT_EQ(got.Hangups, 0);
  comm.ClosePort();
}
