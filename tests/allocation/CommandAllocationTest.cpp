// The commands with each worker's Nth allocation refused, for every N that
// a worker of an open, a check and a close reaches (counted first, in a run
// that refuses none): the program never aborts; it ends with a status
// and says why, and a reply it got is the reply the reader sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "Probe.h"
#include "PtyPair.h"
#include "TempDir.h"

namespace {

using namespace headlesstest;

// The most allocations one worker of the run made, refusing none.
unsigned long MostInAWorker(const std::vector<std::string>& args, const std::string& device) {
  testsupport::TTempDir dir;
  const std::string count = dir / "count";
  std::vector<std::string> full = args;
  full.insert(full.end(), {"--device", device});
  TRun run = RunProbe(full, {{"FAIL_WORKER_ALLOCATION", "0"}, {"FAIL_ALLOCATION_COUNT", count}});
  EXPECT_TRUE(run.ExitedWith(0)) << run.Show();
  unsigned long most = 0;
  std::ifstream(count) >> most;
  return most;
}

// What the monitor's JSON events received, in order.
std::string Received(const TRun& run) {
  std::string bytes;
  for (const std::string& line : run.Lines) {
    if (line.find("\"dir\":\"<\"") == std::string::npos) continue;
    const std::size_t hex = line.find("\"hex\":\"");
    if (hex == std::string::npos) continue;
    const std::size_t end = line.find('"', hex + 7);
    for (std::size_t i = hex + 7; i + 1 < end; i += 3)
      bytes += static_cast<char>(std::strtol(line.substr(i, 2).c_str(), nullptr, 16));
  }
  return bytes;
}

// The monitor taking a stream of blocks, which the pool grows for: every N
// ends the run with its status; what was listed is what was sent, in
// order, and anything short of all of it is a lost line, said so.
struct TStreamRun {
  TRun Run;
  std::string Sent;
};
TStreamRun StreamThroughMonitor(const std::vector<testsupport::TEnvChange>& env) {
  testsupport::TPtyPair pty;
  // The run ends by itself, or at a lost line.
  // Standard output in a file: a pipe the test read only at the end
  // would hold the run up.
  testsupport::TTempDir dir;
  const std::string listed = dir / "out.jsonl";
  const int out = ::open(listed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  TProbe probe({"monitor", "--json", "--for", "2000", "--device", pty.SlavePath()}, env, out);
  ::close(out);
  TStreamRun r;
  const std::optional<std::string> said = probe.ReadErrorLine(Deadline);
  EXPECT_TRUE(said && said->starts_with("cardprobe: monitoring")) << said.value_or("nothing said");
  for (int i = 0; i < 64 * 1024; ++i) r.Sent += static_cast<char>(i % 251);
  // Fed while the run takes it: a run that gave up takes no more.
  for (std::size_t at = 0; at < r.Sent.size() && !probe.Wait(0ms);) {
    pollfd writable{pty.Master(), POLLOUT, 0};
    if (::poll(&writable, 1, 100) < 0 || (writable.revents & (POLLHUP | POLLERR))) break;
    if (!(writable.revents & POLLOUT)) continue;
    const ssize_t n = ::write(pty.Master(), r.Sent.data() + at, std::min<std::size_t>(4096, r.Sent.size() - at));
    if (n > 0) at += static_cast<std::size_t>(n);
  }
  r.Run = Collect(probe);
  std::ifstream in(listed);
  for (std::string line; std::getline(in, line);) {
    r.Run.Out += line + "\n";
    r.Run.Lines.push_back(line);
  }
  return r;
}

TEST(CommandAllocation, EveryRefusedWorkerAllocationEndsTheRunWithAStatusNeverAnAbort) {
  TReader reader({"--status", "20"});
  for (std::vector<std::string> args :
       {std::vector<std::string>{"check"}, {"check", "--json"}, {"send", "02 34 00 1C 03"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const bool json = args.size() > 1 && args[1] == "--json";
    // An exchange may need no memory at all on the workers (the blocks come
    // from a pool the open fills): then N = 1 is the control.
    const unsigned long most = MostInAWorker(args, reader.Device);
    RecordProperty(args[0] + (json ? "_json" : "") + "_most_in_a_worker", std::to_string(most));
    // One past the most refuses nothing: the control.
    for (unsigned long n = 1; n <= most + 1; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(most));
      std::vector<std::string> full = args;
      full.insert(full.end(), {"--device", reader.Device});
      TRun run = RunProbe(full, {{"FAIL_WORKER_ALLOCATION", std::to_string(n)}});
      ASSERT_TRUE(run.Status && WIFEXITED(*run.Status)) << run.Show();
      const int code = WEXITSTATUS(*run.Status);
      ASSERT_FALSE(run.Lines.empty()) << run.Show();
      const std::string& last = run.Lines.back();
      if (code == 0) {
        // A reply that came is the reader's, whole.
        EXPECT_NE(last.find(json ? "\"status\":2" : "status 2"), std::string::npos) << run.Show();
      } else {
        EXPECT_EQ(code, 1) << run.Show();
        EXPECT_TRUE(last.find("the line was lost") != std::string::npos ||
                    last.find("no reply") != std::string::npos)
            << run.Show();
      }
      if (n == most + 1) {
        EXPECT_EQ(code, 0) << run.Show();
      }
    }
  }
}

TEST(CommandAllocation, AStreamWithRefusedWorkerAllocationsLosesNothingItListed) {
  testsupport::TTempDir dir;
  const std::string count = dir / "count";
  TStreamRun counted = StreamThroughMonitor({{"FAIL_WORKER_ALLOCATION", "0"}, {"FAIL_ALLOCATION_COUNT", count}});
  ASSERT_TRUE(counted.Run.ExitedWith(0)) << counted.Run.Show().substr(0, 2000);
  EXPECT_EQ(Received(counted.Run), counted.Sent);
  unsigned long most = 0;
  std::ifstream(count) >> most;
  ASSERT_GT(most, 0u) << "no worker allocated: the run shows nothing";
  RecordProperty("monitor_most_in_a_worker", std::to_string(most));
  for (unsigned long n = 1; n <= most + 1; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(most));
    TStreamRun r = StreamThroughMonitor({{"FAIL_WORKER_ALLOCATION", std::to_string(n)}});
    ASSERT_TRUE(r.Run.Status && WIFEXITED(*r.Run.Status)) << r.Run.Show().substr(0, 2000);
    const std::string got = Received(r.Run);
    EXPECT_EQ(got, r.Sent.substr(0, got.size())) << "what was listed is not what was sent";
    if (got.size() < r.Sent.size()) {
      EXPECT_TRUE(r.Run.ExitedWith(1)) << r.Run.Show().substr(0, 2000);
      EXPECT_NE(r.Run.Out.find("the line was lost"), std::string::npos) << r.Run.Show().substr(0, 2000);
    } else {
      EXPECT_TRUE(r.Run.ExitedWith(0)) << r.Run.Show().substr(0, 2000);
    }
  }
}

}  // namespace
