// Line errors through the 8250 driver: a break, and a hardware overrun.
// QEMU's 16550 sets the break flag on the oldest unread byte, so a break is
// sent only once the guest has read what came before it.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "Await.h"
#include "GuestLine.h"

using namespace guest;
using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Pump;

namespace {

class UartErrors : public TGuestLineTest {
 protected:
  void SetUp() override { SetUpOn(Uart()); }
  std::string BreakCommand() const { return std::string("chardev-send-break ") + Driver->QemuChardev; }
};

TEST_F(UartErrors, ABreakComesAsItsTextBetweenTheBlocksAroundIt) {
  ASSERT_TRUE(Open());
  const std::string before = Pattern(100), after = Pattern(100, 'n');
  ASSERT_TRUE(Host().Write(Driver->HostPort, before));
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= before.size(); }, 10s));
  ASSERT_TRUE(Host().Monitor(BreakCommand()));
  ASSERT_TRUE(Await([&] { return Got.Blocks().size() >= 2; }, 10s));
  ASSERT_TRUE(Host().Write(Driver->HostPort, after));
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= before.size() + BreakText.size() + after.size(); }, 10s));
  Pump(300ms);  // nothing more may follow
  EXPECT_EQ(Got.Blocks(), (std::vector<std::string>{before, BreakText, after}));
  EXPECT_EQ(Got.Hangups, 0);
}

// The model fills its FIFO only up to the trigger level from the pty, but a
// break pushes its 0 byte regardless: with the guest stopped, 100 bytes and
// two breaks overflow it. Everything must happen while the guest is
// stopped, so the agent runs the recipe in one go, with time for QEMU to
// take the bytes in between (no state of the model can be seen from here).
TEST_F(UartErrors, AnOverrunComesAsItsText) {
  TSideView side(Driver->Device);
  ASSERT_GE(side.Get(), 0);
  ASSERT_TRUE(Open());
  const serial_icounter_struct start = side.Counters();
  const std::string brk = BreakCommand();
  ASSERT_TRUE(Host().Call("steps hmp stop; write " + std::string(Driver->HostPort) + " " + Hex(Pattern(100)) +
                          "; sleep 500; hmp " + brk + "; sleep 500; hmp " + brk + "; sleep 300; hmp cont"));
  ASSERT_TRUE(Await([&] {
    for (const std::string& b : Got.Blocks())
      if (b.rfind("Comm Event:", 0) == 0) return true;
    return false;
  }, 10s));
  Pump(600ms);  // the data behind it
  const serial_icounter_struct end = side.Counters();
  ASSERT_GE(end.overrun - start.overrun, 1) << "QEMU made no overrun: the recipe no longer works";
  std::vector<std::string> texts;
  std::size_t data = 0;
  for (const std::string& b : Got.Blocks())
    if (b.rfind("Comm Event:", 0) == 0)
      texts.push_back(b);
    else
      data += b.size();
  EXPECT_EQ(texts, std::vector<std::string>{OverrunText});
  EXPECT_GE(data, 90u) << "the bytes around the overrun";
  EXPECT_EQ(Got.Hangups, 0);

  // The driver's counters keep the overrun: the next session must not
  // report it again.
  Comm.ClosePort();
  ASSERT_TRUE(QuietLine(Driver->Device));
  Got.Log.clear();
  Got.ByteCount = 0;
  ASSERT_TRUE(Open());
  const std::string next = Pattern(100, 'k');
  ASSERT_TRUE(Host().Write(Driver->HostPort, next));
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= next.size(); }, 10s));
  EXPECT_EQ(Got.Blocks(), std::vector<std::string>{next}) << "the next session";
}

}  // namespace
