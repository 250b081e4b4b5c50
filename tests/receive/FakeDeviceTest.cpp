// The receive worker driven directly on fake devices. Line errors: a
// pseudo-terminal cannot make the tty layer's error marks, so the worker
// runs on a socket whose other end plays the tty layer: data bytes, FF 00 c
// for a byte received with an error, FF 00 00 for a break, FF FF for a data
// byte FF. The socket has no line counters, so errors are told from the
// marks alone. Also the end of the device, and a device that never runs dry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Await.h"
#include "Block.h"
#include "CommEventText.h"
#include "ComponentHarness.h"
#include "PelCommTypes.h"
#include "ReadThread.h"
#include "os/CommErrors.h"
#include "os/Event.h"
#include "os/HiddenWindow.h"
#include "os/LocalDevice.h"

using namespace pelcomm;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

struct TPosted {
  unsigned Msg;
  std::string Bytes;  // data messages only
  bool operator==(const TPosted&) const = default;
};

void PrintTo(const TPosted& p, std::ostream* os) {
  if (p.Msg == COMM_MSG_HANGUP) {
    *os << "HANGUP";
    return;
  }
  *os << "DATA(" << p.Bytes.size() << ") ";
  if (p.Bytes.size() > 60) {
    *os << "...";
    return;
  }
  for (unsigned char c : p.Bytes)
    if (c >= 0x20 && c < 0x7F)
      *os << c;
    else
      *os << "\\x" << std::hex << unsigned(c) << std::dec;
}

TPosted Data(const std::string& bytes) { return {COMM_MSG_DATA, bytes}; }
const TPosted Hangup{COMM_MSG_HANGUP, {}};
const std::string Frame = "Comm Event: CE_FRAME, EvtMask = 8";

// A receive worker on one end of a socket pair, posting to a window that
// records what it gets.
class TFakeDevice {
 public:
  // On a socket pair; or on a device of the test's own, without a line end.
  explicit TFakeDevice(int device = -1) {
    int sv[2] = {device, -1};
    if (device < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
      ADD_FAILURE() << "socketpair";
      return;
    }
    Device = sv[0];
    Line = sv[1];
    Stop = std::move(os::TEvent::Create().Value);
    Window = os::AllocateHWnd([this](const os::TMessage& m) { Record(m); },
                              [](const os::TMessage& m) {
                                if (m.Msg == COMM_MSG_DATA) LocalFree(reinterpret_cast<void*>(m.LParam));
                              });
    Worker = std::make_unique<TvReadThread>();
    Worker->Device = os::TLocalDevice::Adopt(Device);  // closed with the worker
    Worker->CloseEvent = Stop;
    Worker->WindowHandle = Window;
  }
  ~TFakeDevice() {
    if (Stop) Stop->Set();
    Worker.reset();
    os::DeallocateHWnd(Window);
    CloseLine();
  }

  void Start() { ASSERT_TRUE(Worker->Resume()); }
  void Send(const std::string& raw) {
    ASSERT_EQ(::write(Line, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  }
  void CloseLine() {
    if (Line >= 0) ::close(Line);
    Line = -1;
  }
  bool WorkerEnded(int ms = 5000) { return Worker->WaitFor(ms); }
  void SetStop() { Stop->Set(); }

  std::vector<TPosted> Posted;
  int Unterminated = 0;

 private:
  void Record(const os::TMessage& m) {
    if (m.Msg == COMM_MSG_DATA) {
      auto* block = reinterpret_cast<char*>(m.LParam);
      if (block[m.WParam] != 0) ++Unterminated;
      Posted.push_back(Data(std::string(block, m.WParam)));
      LocalFree(block);
    } else {
      Posted.push_back({m.Msg, {}});
    }
  }

  int Device = -1, Line = -1;
  std::shared_ptr<os::TEvent> Stop;
  os::HWND Window;
  std::unique_ptr<TvReadThread> Worker;
};

}  // namespace

// Raw writes with a pause between them (short: two reads, one block; long:
// two blocks), and what the window must receive. An error's text comes
// before the block that holds the faulty byte.
TEST(LineErrors, MarksBecomeTextsAndLeaveTheData) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Writes;
    std::chrono::milliseconds Pause;
    std::vector<TPosted> Expected;
  };
  const std::string AFFB = Bytes({0x41, 0xFF, 0x42});
  const TCase cases[] = {
      {"framing mark", {Bytes({0x41, 0xFF, 0x00, 0x42, 0x43})}, 0ms, {Data(Frame), Data("ABC")}},
      {"break", {Bytes({0xFF, 0x00, 0x00})}, 0ms, {Data("Comm Event: EV_ERR Unknown EvtMask, EvtMask = 16")}},
      {"escaped FF alone", {Bytes({0xFF, 0xFF})}, 0ms, {Data(Bytes({0xFF}))}},
      {"escaped FF among data", {Bytes({0x41, 0xFF, 0xFF, 0x42})}, 0ms, {Data(AFFB)}},
      {"break and framing in one read",
       {Bytes({0xFF, 0x00, 0x00, 0x41, 0xFF, 0x00, 0x42})},
       0ms,
       {Data("Comm Event: CE_FRAME and EV_ERR Unknown EvtMask, EvtMask = 24"), Data("AB")}},
      {"mark split after FF", {Bytes({0x41, 0xFF}), Bytes({0x00, 0x42, 0x43})}, 50ms, {Data(Frame), Data("ABC")}},
      {"mark split after FF 00", {Bytes({0x41, 0xFF, 0x00}), Bytes({0x42, 0x43})}, 50ms, {Data(Frame), Data("ABC")}},
      {"escape split", {Bytes({0x41, 0xFF}), Bytes({0xFF, 0x42})}, 50ms, {Data(AFFB)}},
      {"error late in a block", {"AB", Bytes({0xFF, 0x00, 0x43})}, 50ms, {Data(Frame), Data("ABC")}},
      {"an error in each of two blocks",
       {Bytes({0xFF, 0x00, 0x41}), Bytes({0xFF, 0x00, 0x42})},
       300ms,
       {Data(Frame), Data("A"), Data(Frame), Data("B")}},
  };
  // All cases side by side, each on a worker of its own: write i of every
  // case goes out at i times its pause.
  constexpr std::size_t N = std::size(cases);
  std::unique_ptr<TFakeDevice> devices[N];
  for (std::size_t k = 0; k < N; ++k) {
    devices[k] = std::make_unique<TFakeDevice>();
    devices[k]->Start();
  }
  std::multimap<std::chrono::milliseconds, std::pair<std::size_t, std::size_t>> schedule;
  for (std::size_t k = 0; k < N; ++k)
    for (std::size_t i = 0; i < cases[k].Writes.size(); ++i) schedule.insert({cases[k].Pause * i, {k, i}});
  std::chrono::milliseconds now{0};
  for (auto& [at, what] : schedule) {
    if (at > now) Pump(at - now);
    now = at;
    devices[what.first]->Send(cases[what.first].Writes[what.second]);
  }
  Await([&] {
    for (std::size_t k = 0; k < N; ++k)
      if (devices[k]->Posted.size() < cases[k].Expected.size()) return false;
    return true;
  });
  Pump(300ms);  // nothing more may follow, not even after a case that ends in a text
  for (std::size_t k = 0; k < N; ++k) {
    SCOPED_TRACE(cases[k].Name);
    EXPECT_EQ(devices[k]->Posted, cases[k].Expected);
    EXPECT_EQ(devices[k]->Unterminated, 0);
  }
}

// Data already waiting fills whole buffers, each read completing at once:
// the error's text must still come before the block with the faulty byte.
TEST(LineErrors, TextPrecedesItsBlockWhenReadsCompleteAtOnce) {
  std::string data(4998, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const std::size_t faulty = 3000;  // in the second block
  std::string raw = data.substr(0, faulty) + Bytes({0xFF, 0x00}) + data.substr(faulty);
  for (bool waitingBeforeStart : {true, false}) {
    SCOPED_TRACE(waitingBeforeStart ? "bytes waiting when the worker starts" : "bytes arriving at once");
    TFakeDevice device;
    if (!waitingBeforeStart) device.Start();
    device.Send(raw);
    if (waitingBeforeStart) device.Start();
    Await([&] { return device.Posted.size() >= 4; });
    EXPECT_EQ(device.Posted, (std::vector<TPosted>{Data(data.substr(0, 2048)), Data(Frame),
                                                   Data(data.substr(2048, 2048)), Data(data.substr(4096))}));
  }
}

// Every data byte FF comes doubled: the blocks are still whole buffers, cut
// where the data reaches 2048 bytes and not where the raw bytes do.
TEST(LineErrors, EscapedBytesStillFillWholeBlocks) {
  std::string raw;
  for (int i = 0; i < 3000; ++i) raw += Bytes({0xFF, 0xFF});
  TFakeDevice device;
  device.Start();
  device.Send(raw);
  Await([&] { return device.Posted.size() >= 2; });
  EXPECT_EQ(device.Posted, (std::vector<TPosted>{Data(std::string(2048, '\xFF')), Data(std::string(952, '\xFF'))}));
}

// The other end goes away: whatever came before is delivered, then a
// hang-up is asked for and the worker ends by itself.
TEST(LineErrors, EndOfFileEndsTheWorkerWithAHangup) {
  for (const std::string& before : {std::string(), std::string("AB")}) {
    SCOPED_TRACE("bytes before the end: \"" + before + "\"");
    TFakeDevice device;
    device.Start();
    if (!before.empty()) device.Send(before);
    device.CloseLine();
    EXPECT_TRUE(device.WorkerEnded());
    Await([&] { return !device.Posted.empty() && device.Posted.back() == Hangup; });
    std::size_t at = 0;
    if (!before.empty()) {
      ASSERT_FALSE(device.Posted.empty());
      EXPECT_EQ(device.Posted[0], Data(before));
      at = 1;
    }
    ASSERT_GT(device.Posted.size(), at) << "no hang-up";
    for (; at < device.Posted.size(); ++at) EXPECT_EQ(device.Posted[at], Hangup);
  }
}

// A device that always has data (/dev/zero) makes every read complete at
// once: the stop signal must still end the worker.
TEST(Stop, EndlessDataCannotKeepTheWorkerRunning) {
  int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  TFakeDevice device(zero);
  device.Start();
  ASSERT_TRUE(Await([&] { return !device.Posted.empty(); }));  // the worker is in its read loop
  device.SetStop();
  bool ended = device.WorkerEnded(200);
  if (!ended) {
    // Take the data away so the worker can end and the test go on.
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, zero);
    ::close(null);
  }
  EXPECT_TRUE(ended);
}

TEST(CommEventText, DescribesTheErrorWord) {
  const std::pair<unsigned, const char*> cases[] = {
      {8, "Comm Event: CE_FRAME, EvtMask = 8"},
      {6, "Comm Event: CE_OVERRUN and CE_RXPARITY, EvtMask = 6"},
      {0, "Comm Event: NULL Error, EvtMask = 0"},
      {18, "Comm Event: CE_OVERRUN and EV_ERR Unknown EvtMask, EvtMask = 18"},
      {1, "Comm Event: EV_ERR Unknown EvtMask, EvtMask = 1"},
      {16, "Comm Event: EV_ERR Unknown EvtMask, EvtMask = 16"},
      {2 + 4 + 8, "Comm Event: CE_FRAME and CE_OVERRUN and CE_RXPARITY, EvtMask = 14"},
      {0xFFFFFFFFu,
       "Comm Event: CE_FRAME and CE_OVERRUN and CE_RXPARITY and EV_ERR Unknown EvtMask, EvtMask = 4294967295"},
  };
  for (auto [word, text] : cases) EXPECT_EQ(CommEventText(word), text) << "error word " << word;
  EXPECT_EQ(CommEventText(os::CE_FRAME).size(), 33u);
}

// Every 16-bit error word: the fixed frame, the items in their order joined
// by " and ", nothing else in the description, and the word itself after it.
TEST(CommEventText, EveryErrorWordGivesAWellFormedText) {
  const std::string prefix = "Comm Event: ", middle = ", EvtMask = ";
  for (unsigned e = 0; e <= 0xFFFF; ++e) {
    std::string text = CommEventText(e);
    std::vector<std::string> items;
    if (e == 0) items.push_back("NULL Error");
    if (e & 8) items.push_back("CE_FRAME");
    if (e & 2) items.push_back("CE_OVERRUN");
    if (e & 4) items.push_back("CE_RXPARITY");
    if (e & ~14u) items.push_back("EV_ERR Unknown EvtMask");
    std::string description;
    for (const std::string& item : items) description += (description.empty() ? "" : " and ") + item;
    ASSERT_EQ(text, prefix + description + middle + std::to_string(e)) << "error word " << e;
    ASSERT_LE(description.size(), 127u);
    ASSERT_LT(text.size(), 256u) << "must fit its block with the 0";
  }
}
