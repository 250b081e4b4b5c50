#include "PelComm32.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "Block.h"
#include "OpenReason.h"
#include "PelComm32Private.h"
#include "PelCommTypes.h"
#include "ReadThread.h"
#include "Trace.h"
#include "WriteThread.h"
#include "os/MessageLoop.h"
#include "os/Tick.h"

namespace pelcomm {

namespace {
constexpr int WorkerStopTimeoutMs = 10000;

void ReleaseWindowMessage(const os::TMessage& m) {
  if (m.Msg == COMM_MSG_DATA) LocalFree(reinterpret_cast<void*>(m.LParam));
}
}  // namespace

TPelComm32Private::TPelComm32Private(TPelComm32& owner) : Q(owner) { MakeWindow(); }

os::TStatus TPelComm32Private::MakeWindow() {
  WindowHandle = os::AllocateHWnd([this](const os::TMessage& m) { WindowProc(m); }, ReleaseWindowMessage);
  if (WindowHandle) return {};
  return os::TError{errno ? errno : EAGAIN, "AllocateHWnd"};
}

TPelComm32Private::~TPelComm32Private() { os::DeallocateHWnd(WindowHandle); }

TPelComm32::TPelComm32(QObject* Owner) : QObject(Owner) {
  TraceFileName.clear();
  D = std::make_unique<TPelComm32Private>(*this);
}

// Closing first stops both workers, so a program that quits with the port
// open ends cleanly instead of leaving threads running into destruction.
TPelComm32::~TPelComm32() { ClosePort(); }

const char* DeviceNameOf(TvCommPort p) { return os::CommPortNames[static_cast<unsigned>(p)]; }

namespace {
// Built on the stack: a failed open raises its own message, never bad_alloc.
void TraceRefused(const char* name, const char* reason) {
  char line[TraceLineLimit + 1];
  std::snprintf(line, sizeof line, "Refusing %s: %s", name, reason);
  TraceLine(line);
}

// A name that did not resolve is said as such, not as the code's text.
void TraceConnectFailure(const char* detail) {
  char line[TraceLineLimit + 1];
  std::snprintf(line, sizeof line, "Unable to connect to the remote port: %s", detail);
  TraceLine(line);
}

// The fixed message with the reason beside it: the open's own words when it
// had some (detail), else the code's. Without memory for the reason, the
// message alone.
[[noreturn]] void RaiseOpenFailure(const char* message, const os::TError& error, os::TOpenFailure failure,
                                   const std::string& device, const std::string& detail = {}) {
  std::string reason;
  try {
    reason = detail.empty() ? OpenFailureReason(error, failure, device) : detail;
  } catch (const std::bad_alloc&) {
    throw ECommsError(message);
  }
  throw ECommsError(message, error.Code, reason, device);
}

// A remote server that answers some settings and not others keeps its own
// for those; the port opens all the same, as a local line does with what
// its driver kept.
void TraceUnanswered(unsigned settings) {
  struct TName {
    unsigned Setting;
    const char* Line;
  };
  static constexpr TName Names[] = {
      {os::SettingBaudRate, "The remote port did not answer SET-BAUDRATE: the line keeps the server's rate."},
      {os::SettingDataSize, "The remote port did not answer SET-DATASIZE: the line keeps the server's data size."},
      {os::SettingParity, "The remote port did not answer SET-PARITY: the line keeps the server's parity."},
      {os::SettingStopSize, "The remote port did not answer SET-STOPSIZE: the line keeps the server's stop bits."},
  };
  for (const TName& n : Names)
    if (settings & n.Setting) TraceLine(n.Line);
}
}  // namespace

bool TPelComm32::IsOpen() const { return D->Device != nullptr; }

std::uint32_t TPelComm32::ActualBaudRate() const {
  if (!D->Device) return 0;
  // A line that did not tell its rate (socket://, a server that left it
  // unanswered) is taken at the rate asked, as it always was.
  return D->Line.RateKnown ? D->Line.Runs.BitsPerSecond : D->Asked.BitsPerSecond;
}

TLineSettings TPelComm32::AskedLine() const { return D->Asked; }

TLineReadBack TPelComm32::ActualLine() const { return D->Device ? D->Line : TLineReadBack{}; }

namespace {
constexpr TvParity ParityOfCode(unsigned code) {
  return code <= os::SPACEPARITY ? static_cast<TvParity>(code) : TvParity::None;
}
constexpr TvStopBits StopBitsOfCode(unsigned code) {
  return code <= os::TWOSTOPBITS ? static_cast<TvStopBits>(code) : TvStopBits::_1;
}
}  // namespace

// A driver may round a rate, keep a framing it cannot make, or put a rate
// back to the old one and still report success; a server answers with what
// it set, or not at all: only reading the line back tells.
void TPelComm32Private::ReadBackLine() {
  const os::TLineState state = Device->ReadLine();
  TLineReadBack line;
  switch (state.Keeper) {
    case os::TLineState::Terminal: line.Kind = TLineKind::Terminal; break;
    case os::TLineState::ComPortServer: line.Kind = TLineKind::ComPortServer; break;
    case os::TLineState::RawTcpServer: line.Kind = TLineKind::RawTcpServer; break;
  }
  line.RateKnown = state.Known & os::SettingBaudRate;
  line.DataBitsKnown = (state.Known & os::SettingDataSize) && state.ByteSize >= 5 && state.ByteSize <= 8;
  line.ParityKnown = (state.Known & os::SettingParity) && state.Parity <= os::SPACEPARITY;
  line.StopBitsKnown = (state.Known & os::SettingStopSize) && state.StopBits <= os::TWOSTOPBITS;
  line.Runs.BitsPerSecond = line.RateKnown ? state.BaudRate : 0;
  line.Runs.DataBits = line.DataBitsKnown ? static_cast<TvDataBits>(state.ByteSize - 4) : TvDataBits::_8;
  line.Runs.Parity = ParityOfCode(state.Parity);
  line.Runs.StopBits = StopBitsOfCode(state.StopBits);
  Line = line;
  // Said in the trace as the program says it; without memory for the
  // sentence, the line goes on unsaid.
  try {
    std::string sentence = LineDifference(Asked, Line);
    if (sentence.empty()) return;
    sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
    sentence += '.';
    TraceLine(sentence.c_str());
  } catch (const std::bad_alloc&) {
  }
}

std::string TPelComm32::DeviceToOpen() const {
  return os::ResolveDeviceName(Device.empty() ? DeviceNameOf(CommPort) : Device.c_str());
}

bool TPelComm32::OpenPort() {
  if (D->Device) throw ECommsError(MsgAlreadyOpen);

  const std::string name = DeviceToOpen();
  os::TOpenResult opened = os::OpenDevice(name);
  if (!opened.Device) {
    // The message is the same for every failed open; why it failed (the
    // system's reason, a refused terminal, the far end's: refused, no
    // answer, no COM-PORT-OPTION) is worth a line of its own.
    switch (opened.Failure) {
      case os::TOpenFailure::Connection:
        if (!opened.Detail.empty())
          TraceConnectFailure(opened.Detail.c_str());
        else
          TraceError(opened.Error.Code, "Unable to connect to the remote port: ");
        break;
      case os::TOpenFailure::Refused:
        TraceRefused(name.c_str(), opened.Error.Call);
        break;
      case os::TOpenFailure::Device:
        TraceError(opened.Error.Code, "Unable to open the device: ");
        break;
    }
    RaiseOpenFailure(MsgErrorOpening, opened.Error, opened.Failure, name, opened.Detail);
  }
  if (!opened.Device->IsCommDevice()) {
    opened.Device->Close();
    RaiseOpenFailure(MsgNotCommHandle, os::TError{ENOTTY, "isatty"}, os::TOpenFailure::Device, name);
  }
  D->Device = std::move(opened.Device);
  D->HangupRaised = false;

  // The read interval is kept by the receive worker (ReadIntervalTimeout);
  // writes never time out. What the device did not take it keeps as it was.
  os::TCommState state;
  D->Device->GetCommState(state);
  const unsigned rate = BitsPerSecond ? BitsPerSecond : RateOf(BaudRate);
  D->Asked = TLineSettings{rate, DataBits, Parity, StopBits};
  state.BaudRate = rate;
  state.ByteSize = ByteSizeOf(DataBits);
  state.Parity = ParityCodeOf(Parity);
  state.StopBits = StopBitsCodeOf(StopBits);
  // A remote port that answers none of its settings is no port to use; the
  // server has refused or lost it (one that already has a client, say).
  os::TResult<unsigned> set = D->Device->SetCommState(state);
  if (!set) {
    std::string detail;
    try {
      detail = D->Device->FailureDetail(set.Error);
    } catch (const std::bad_alloc&) {
    }
    if (detail.empty()) {
      TraceError(set.Error.Code, "The remote port did not answer its settings: ");
    } else {
      char line[TraceLineLimit + 1];
      std::snprintf(line, sizeof line, "The remote port did not answer its settings: %s", detail.c_str());
      TraceLine(line);
    }
    D->CloseDevice();
    RaiseOpenFailure(MsgErrorOpening, set.Error, os::TOpenFailure::Connection, name, detail);
  }
  TraceUnanswered(set.Value);
  D->ReadBackLine();

  auto closeEvent = os::TEvent::Create();
  if (!closeEvent) {
    TraceError(closeEvent.Error.Code, "Unable to CreateEvent: ");
    D->CloseDevice();
    return false;
  }
  try {
    D->CloseEvent = std::move(closeEvent.Value);
  } catch (const std::bad_alloc&) {
    TraceError(ENOMEM, "Unable to CreateEvent: ");
    D->CloseDevice();
    return false;
  }

  D->StartWorker(D->ReadThread, MsgNoReadThread, os::TThreadPriority::tpHighest);
  D->StartWorker(D->WriteThread, MsgNoWriteThread, os::TThreadPriority::tpHigher);
  return true;
}

// What a worker needs before it runs, checked so that a port never opens
// with a worker that would fail at its first block. The receive worker
// delivers to the window: one that could not be made with the component (no
// descriptor to spare then, say) is made now, so a passing shortage does
// not leave the component deaf for the rest of its life.
os::TStatus TPelComm32Private::ReadyToRun(TvReadThread&) {
  if (WindowHandle) return {};
  return MakeWindow();
}

os::TStatus TPelComm32Private::ReadyToRun(TvWriteThread& worker) { return worker.QueueStatus(); }

template <class TWorker>
void TPelComm32Private::StartWorker(std::unique_ptr<TWorker>& worker, const char* failure,
                             os::TThreadPriority priority) {
  // What a worker holds besides itself (the transmit queue, the window
  // made again) may need memory too: out of it, the open fails with the
  // worker's message like any other failure to start it.
  const os::TError outOfMemory{ENOMEM, "new"};
  os::TError error = outOfMemory;
  try {
    worker.reset(new TWorker);
  } catch (const std::bad_alloc&) {
    worker.reset();
  }
  if (worker) {
    os::TStatus started = outOfMemory;
    try {
      started = ReadyToRun(*worker);
    } catch (const std::bad_alloc&) {
    }
    if (started) {
      worker->Device = Device;
      worker->CloseEvent = CloseEvent;
      worker->WindowHandle = WindowHandle;
      started = worker->Resume();
    }
    if (started) {
      // Refused without CAP_SYS_NICE; the worker then runs at normal priority.
      if (os::TStatus raised = worker->SetPriority(priority); !raised)
        TraceError(raised.Error.Code, "Unable to set thread priority: ");
      return;
    }
    error = started.Error;
    worker.reset();  // it never ran
  }
  TraceError(error.Code, failure);
  throw ECommsError(failure);
}

void TPelComm32::ClosePort() { D->ClosePort(); }

void TPelComm32Private::ClosePort() noexcept {
  if (!Device) return;
  TraceLine("Stopping the Comm");
  StopWorker(ReadThread, "Closing Read Thread ", os::PURGE_RXABORT | os::PURGE_RXCLEAR,
             "Read thread not exiting.  Terminating it.",
             "Read thread let go: it ends on its own and frees what it holds.");
  StopWorker(WriteThread, "Closing Write Thread", os::PURGE_TXABORT | os::PURGE_TXCLEAR,
             "Write thread not exiting.  Terminating it.",
             "Write thread let go: it ends on its own and frees what it holds.");
  CloseEvent.reset();
  CloseDevice();
  // What still waits belongs to the session that just ended: a handler
  // must never take a hang-up for the next one, nor get blocks of a port
  // it has closed. The stop is set, so no worker, not even one that was
  // let go, can queue anything after this.
  os::RemoveMessages(WindowHandle, COMM_MSG_HANGUP);
  os::RemoveMessages(WindowHandle, COMM_MSG_DATA);
}

void TPelComm32Private::CloseDevice() noexcept {
  if (WorkerLetGo) {
    // A worker that was let go may still read or write the device; it
    // closes what is left of it when it ends.
    if (os::TStatus retired = Device->Retire(); !retired)
      TraceError(retired.Error.Code, "Unable to release the device from a thread let go: ");
    WorkerLetGo = false;
  } else {
    Device->Close();
  }
  Device.reset();
}

// A worker that does not end in time cannot be killed safely, nor waited
// for without end: it is let go with its share of the stop signal and of
// the device, which CloseDevice then gives up under it.
template <class TWorker>
void TPelComm32Private::StopWorker(std::unique_ptr<TWorker>& worker, const char* closing, unsigned purge,
                                   const char* notExiting, const char* letGo) {
  if (!worker) return;
  TraceLine(closing);
  CloseEvent->Set();
  Device->PurgeComm(purge);
  if (worker->WaitFor(WorkerStopTimeoutMs)) {
    worker.reset();  // ended: destruction joins at once
    return;
  }
  TraceLine(notExiting);
  WorkerLetGo = true;
  worker->ReleaseQueued();
  if (os::TThread::Abandon(std::move(worker))) TraceLine(letGo);
}

void TPelComm32Private::WindowProc(const os::TMessage& Message) {
  switch (Message.Msg) {
    case COMM_MSG_DATA: {
      void* block = reinterpret_cast<void*>(Message.LParam);
      // Released whatever the handler does, a throw included.
      TBlockRelease release{block};
      DoReceiveData(block, static_cast<std::uint16_t>(Message.WParam & 0xFFFF));
      break;
    }
    case COMM_MSG_HANGUP:
      // Both workers may see the same loss; the application hears of it once.
      if (HangupRaised) break;
      HangupRaised = true;
      DoRequestHangup();
      break;
    default:
      break;
  }
}

void TPelComm32Private::DoReceiveData(const void* Buffer, std::uint16_t BufferLength) {
  if (Q.OnReceiveData) Q.OnReceiveData(Buffer, BufferLength);
}

void TPelComm32Private::DoRequestHangup() {
  if (Q.OnRequestHangup) Q.OnRequestHangup(&Q);
}

bool TPelComm32::SendData(const void* Buffer, std::uint16_t Length) {
  const std::unique_ptr<TvWriteThread>& WriteThread = D->WriteThread;
  if (!WriteThread) {
    TraceLine("Write thread not created");
    return false;
  }
  void* block = AllocDataBlock(Buffer, Length);
  if (!block) {
    TraceError(ENOMEM, "LocalAlloc: ");
    return false;
  }
  // Refused as well while the worker's queue holds all it may (a peer that
  // does not read): the caller hears of it at once, without a wait.
  if (!WriteThread->PostThreadMessage(COMM_MSG_WRITE, Length, reinterpret_cast<std::uintptr_t>(block))) {
    TraceLine("Failed to Post to Write thread. ");
    LocalFree(block);
    return false;
  }

  // The tick is read before messages are processed and the loop makes at
  // least one pass. Between passes it sleeps in the event loop until a
  // message arrives or the delay is over, instead of spinning on the tick.
  // Nothing of the component is touched after a pass: a handler may even
  // have closed the port or destroyed the component.
  const std::int32_t delay = ReceDelay;
  const std::uint32_t t0 = os::GetTickCount();
  for (;;) {
    const std::uint32_t t = os::GetTickCount();
    const std::int32_t elapsed = static_cast<std::int32_t>(t - t0);
    const std::int64_t left = static_cast<std::int64_t>(delay) - elapsed;
    os::ProcessMessages(left > 0 ? static_cast<int>(left) : 0);
    if (elapsed >= delay) break;
  }
  return true;
}

}  // namespace pelcomm
