// The component receiving: TPelComm32 as the program uses it, and its
// receive worker alone on a line that keeps the error marks.
#include <unistd.h>

#include <memory>

#include "Block.h"
#include "Probe.h"
#include "ReadThread.h"
#include "RxRun.h"
#include "os/Event.h"
#include "os/HiddenWindow.h"
#include "os/LocalDevice.h"

namespace bench {

using pelcomm::TPelComm32;

TRxRun RxComponent(const TFeed& feed) {
  TPty pty;
  TPelComm32 port;
  PrepareComponent(port);
  TPump pump;
  TStreamCheck check;
  std::uint64_t got = 0;
  double last = 0;
  port.OnReceiveData = [&](const void* buffer, std::uint16_t length) {
    check.Feed(static_cast<const std::uint8_t*>(buffer), length);
    got += length;
    if (got >= feed.Total) {
      last = NowS();
      pump.Wake();
    }
  };
  Require(port.OpenPort(), "OpenPort failed");
  pid_t rx = WorkerTid("pelcomm-rx"), gui = static_cast<pid_t>(::gettid());
  TFedRun run(pty.Master(), feed, {gui, rx, WorkerTid("pelcomm-tx")});
  // After the run's start, whose own look at the kernel's threads is no
  // cost of the GUI thread's.
  double rx0 = ThreadCpuS(rx), gui0 = ThisThreadCpuS();
  std::uint64_t bytes = run.Pump(pump, got, check, last);
  double rx1 = ThreadCpuS(rx), gui1 = ThisThreadCpuS();
  run.End();
  port.ClosePort();
  Require(check.Ok(), "component delivered a wrong byte near " + std::to_string(check.Position()));
  TRxRun r = run.Figures(bytes, last);
  double gib = static_cast<double>(bytes) / GiB;
  r.GuiCpuSPerGiB = (gui1 - gui0) / gib;
  r.WorkerCpuSPerGiB = (rx1 - rx0) / gib;
  double kib = static_cast<double>(bytes) / 1024.0;
  r.GuiSwitchesPerKiB = run.Cost().ThreadSwitches[0] / kib;
  r.WorkerSwitchesPerKiB = run.Cost().ThreadSwitches[1] / kib;
  return r;
}

// A pseudo-terminal never gets marks from the component, so the worker is
// started here by hand, as OpenPort starts it, on a slave set up as a UART
// would be: what the marks cost where line errors can occur.
TRxRun RxComponentMarks(const TFeed& feed) {
  namespace os = pelcomm::os;
  TPty pty;
  int fd = OpenSlaveLikeComponent(pty.SlavePath(), true, false);
  std::shared_ptr<os::TEvent> stop = std::move(os::TEvent::Create(false).Value);
  Require(stop != nullptr, "no event");
  TPump pump;
  TStreamCheck check;
  std::uint64_t got = 0;
  double last = 0;
  os::HWND window = os::AllocateHWnd(
      [&](const os::TMessage& m) {
        if (m.Msg != pelcomm::COMM_MSG_DATA) return;
        auto* block = reinterpret_cast<std::uint8_t*>(m.LParam);
        check.Feed(block, m.WParam);
        got += m.WParam;
        pelcomm::LocalFree(block);
        if (got >= feed.Total) {
          last = NowS();
          pump.Wake();
        }
      },
      [](const os::TMessage& m) {
        if (m.Msg == pelcomm::COMM_MSG_DATA) pelcomm::LocalFree(reinterpret_cast<void*>(m.LParam));
      });
  auto worker = std::make_unique<pelcomm::TvReadThread>();
  worker->Device = os::TLocalDevice::Adopt(fd);
  worker->CloseEvent = stop;
  worker->WindowHandle = window;
  Require(static_cast<bool>(worker->Resume()), "worker not started");
  worker->SetPriority(os::TThreadPriority::tpHighest);
  pump.For(0.01);
  TFedRun run(pty.Master(), feed, {static_cast<pid_t>(::gettid()), WorkerTid("pelcomm-rx")});
  std::uint64_t bytes = run.Pump(pump, got, check, last);
  run.End();
  stop->Set();
  worker->WaitFor(10000);
  worker.reset();
  os::DeallocateHWnd(window);
  Require(check.Ok(), "worker delivered a wrong byte near " + std::to_string(check.Position()));
  return run.Figures(bytes, last);
}

}  // namespace bench
