// The hidden window's procedure and the hang-up path: messages become the
// two events, blocks are released whatever happens, and a port whose
// worker gave up stays open until it is closed and opened again.
#include <gtest/gtest.h>

#include <QPointer>

#include <cstring>
#include <stdexcept>
#include <string>

#include "Await.h"
#include "Block.h"
#include "ComponentHarness.h"
#include "PelComm32.h"
#include "PelComm32Private.h"
#include "PelCommTypes.h"
#include "PtyPair.h"
#include "Trace.h"

using namespace pelcomm;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Lets the test hand messages to the window procedure directly.
class TExposedComm : public TPelComm32 {
 public:
  void WindowProc(const os::TMessage& m) { TPelComm32Private::Of(*this).WindowProc(m); }
};

os::TMessage DataMessage(const char* text, std::uintptr_t wParam) {
  void* block = AllocDataBlock(text, std::strlen(text));
  return os::TMessage{COMM_MSG_DATA, wParam, reinterpret_cast<std::uintptr_t>(block)};
}

}  // namespace

// Without a handler the block is only released; LeakSanitizer reports it otherwise.
TEST(WindowProc, DataWithoutAHandlerReleasesTheBlock) {
  TExposedComm comm;
  comm.OnRequestHangup = [](QObject*) { ADD_FAILURE() << "data is no hang-up"; };
  comm.WindowProc(DataMessage("abc", 3));
}

TEST(WindowProc, DataGoesToTheHandlerWithTheLow16BitsAsLength) {
  TExposedComm comm;
  const void* seen = nullptr;
  int length = -1;
  comm.OnReceiveData = [&](const void* buffer, std::uint16_t n) {
    seen = buffer;
    length = n;
  };
  os::TMessage m = DataMessage("hello", 0x10000 + 5);
  comm.WindowProc(m);
  EXPECT_EQ(seen, reinterpret_cast<const void*>(m.LParam));
  EXPECT_EQ(length, 5);
}

TEST(WindowProc, AThrowingHandlerStillHasTheBlockReleased) {
  TExposedComm comm;
  comm.OnReceiveData = [](const void*, std::uint16_t) { throw std::runtime_error("handler failed"); };
  EXPECT_THROW(comm.WindowProc(DataMessage("abc", 3)), std::runtime_error);
}

TEST(WindowProc, HangupCallsOnRequestHangupWithTheComponentOnce) {
  TExposedComm{}.WindowProc(os::TMessage{COMM_MSG_HANGUP, 0, 0});  // no handler: nothing
  TExposedComm comm;
  QObject* sender = nullptr;
  int calls = 0;
  comm.OnRequestHangup = [&](QObject* s) {
    sender = s;
    ++calls;
  };
  comm.OnReceiveData = [](const void*, std::uint16_t) { ADD_FAILURE() << "a hang-up is no data"; };
  // Both workers may report the same loss: the application hears it once.
  comm.WindowProc(os::TMessage{COMM_MSG_HANGUP, 0, 0});
  comm.WindowProc(os::TMessage{COMM_MSG_HANGUP, 0, 0});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sender, &comm);
}

TEST(WindowProc, OtherMessagesAreIgnored) {
  TExposedComm comm;
  int calls = 0;
  comm.OnReceiveData = [&](const void*, std::uint16_t) { ++calls; };
  comm.OnRequestHangup = [&](QObject*) { ++calls; };
  for (unsigned msg : {0u, os::WM_USER, COMM_MSG_HANGUP + 1, 0x0010u}) comm.WindowProc(os::TMessage{msg, 3, 0});
  EXPECT_EQ(calls, 0);
}

// The real worker posting with no handler assigned: every block is released
// (LeakSanitizer) and nothing else happens.
TEST(WindowProc, BlocksFromTheWorkerWithoutAHandler) {
  TNoRealPorts noPorts;
  TPtyPair pty;
  pty.BindCom(1);
  TPelComm32 comm;
  comm.BaudRate = TvBaudRate::___9600;
  TTempTrace trace;
  trace.On();
  ASSERT_TRUE(comm.OpenPort());
  pty.Write("unheard", 7);
  ASSERT_TRUE(Await([&] { return trace.Has("Got something from Comm port!!!"); }));
  Pump(50ms);  // lets the window deliver what was posted
  comm.ClosePort();
}

// The master side goes away: the receive worker asks for a hang-up. The
// component stays open until closed, then opens afresh with both workers.
TEST(Hangup, PortStaysOpenUntilClosedThenReopensWithBothWorkers) {
  TNoRealPorts noPorts;
  auto pty = std::make_unique<TPtyPair>();
  pty->BindCom(1);
  TPelComm32 comm;
  comm.BaudRate = TvBaudRate::___9600;
  comm.DataBits = TvDataBits::_8;
  TReceived got(comm);
  std::size_t fds = OpenDescriptorCount() - 1;  // without the master, closed below
  ASSERT_TRUE(comm.OpenPort());

  pty->CloseMaster();
  ASSERT_TRUE(Await([&] { return got.Hangups > 0; }));
  EXPECT_EQ(got.WrongSender, 0);
  EXPECT_TRUE(comm.IsOpen());
  try {
    comm.OpenPort();
    ADD_FAILURE() << "OpenPort after a hang-up must raise";
  } catch (const ECommsError& e) {
    EXPECT_STREQ(e.what(), MsgAlreadyOpen);
  }
  EXPECT_TRUE(comm.IsOpen());

  comm.ClosePort();
  EXPECT_FALSE(comm.IsOpen());
  EXPECT_EQ(OpenDescriptorCount(), fds);
  Pump(50ms);  // a failure may post a second hang-up; let it arrive
  int hangups = got.Hangups;
  pty = std::make_unique<TPtyPair>();
  pty->BindCom(1);
  ASSERT_TRUE(comm.OpenPort());

  pty->Write("rx", 2);  // the new receive worker
  ASSERT_TRUE(Await([&] { return got.AllBytes() == "rx"; }));
  ASSERT_TRUE(comm.SendData("tx", 2));  // the new transmit worker
  auto out = pty->ReadExactly(2, 5s);
  EXPECT_EQ(std::string(out.begin(), out.end()), "tx");
  EXPECT_EQ(got.Hangups, hangups);
}

// The natural answer to a hang-up is to close the port from the handler;
// a second hang-up for the same failure then finds it closed.
TEST(Hangup, TheHandlerMayCloseThePort) {
  TNoRealPorts noPorts;
  TPtyPair pty;
  pty.BindCom(1);
  TPelComm32 comm;
  comm.BaudRate = TvBaudRate::___9600;
  int calls = 0;
  comm.OnRequestHangup = [&](QObject* sender) {
    ++calls;
    static_cast<TPelComm32*>(sender)->ClosePort();
  };
  std::size_t fds = OpenDescriptorCount() - 1;  // without the master, closed below
  ASSERT_TRUE(comm.OpenPort());
  pty.CloseMaster();
  ASSERT_TRUE(Await([&] { return !comm.IsOpen(); }));
  Pump(50ms);
  EXPECT_GE(calls, 1);
  EXPECT_EQ(OpenDescriptorCount(), fds);
}

// A handler may end the component's life with deleteLater, from either
// event, with the port open: the delivery that called it finishes first,
// then the component closes its port on the way out.
TEST(Handlers, MayDestroyTheComponentWithDeleteLater) {
  TNoRealPorts noPorts;
  for (bool onHangup : {false, true}) {
    SCOPED_TRACE(onHangup ? "from OnRequestHangup" : "from OnReceiveData");
    auto pty = std::make_unique<TPtyPair>();
    pty->BindCom(1);
    std::size_t fds = OpenDescriptorCount() - (onHangup ? 1 : 0);  // the master goes below
    auto* comm = new TPelComm32;
    comm->BaudRate = TvBaudRate::___9600;
    QPointer<TPelComm32> alive(comm);
    int calls = 0;
    auto end = [&](TPelComm32* c) {
      ++calls;
      c->deleteLater();
    };
    if (onHangup)
      comm->OnRequestHangup = [&](QObject* sender) { end(static_cast<TPelComm32*>(sender)); };
    else
      comm->OnReceiveData = [&, comm](const void*, std::uint16_t) { end(comm); };
    ASSERT_TRUE(comm->OpenPort());
    if (onHangup)
      pty->CloseMaster();
    else
      pty->Write("bye", 3);
    ASSERT_TRUE(Await([&] { return alive.isNull(); })) << "never destroyed";
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(OpenDescriptorCount(), fds);
  }
}
