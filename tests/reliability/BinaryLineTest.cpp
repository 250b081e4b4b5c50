// A binary line on a terminal as Linux hands it out: software flow control
// is on by default there, and a card's data may hold any byte, 11 and 13
// (XON and XOFF) among them.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

#include "Await.h"
#include "ComponentHarness.h"
#include "PortFixture.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

class TKernelDefaultLine : public ::testing::Test {
 protected:
  void SetUp() override {
    termios t{};
    ASSERT_EQ(::tcgetattr(Pty.Master(), &t), 0);
    ASSERT_TRUE(t.c_iflag & IXON) << "not the kernel's default line";
    ASSERT_TRUE(OpenOn(Comm, Pty));
  }
  TNoRealPorts NoPorts;
  TPtyPair Pty;
  pelcomm::TPelComm32 Comm;
  TReceived Got{Comm};
};

std::vector<unsigned char> EveryByteValue() {
  std::vector<unsigned char> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  return all;
}

}  // namespace

TEST_F(TKernelDefaultLine, EveryByteValuePassesBothWaysUnchanged) {
  const std::vector<unsigned char> all = EveryByteValue();
  Pty.Write(all);
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= all.size(); })) << Got.ByteCount << " bytes arrived";
  EXPECT_EQ(Got.AllBytes(), std::string(all.begin(), all.end()));

  ASSERT_TRUE(Comm.SendData(all.data(), static_cast<std::uint16_t>(all.size())));
  EXPECT_EQ(Pty.ReadExactly(all.size(), 5s), all);
}

// With XON/XOFF on, a received 13 would stop all output until an 11 came.
TEST_F(TKernelDefaultLine, AReceivedXoffDoesNotHoldSending) {
  Pty.Write("\x13", 1);
  ASSERT_TRUE(Await([&] { return Got.ByteCount == 1; }));
  ASSERT_TRUE(Comm.SendData("check", 5));
  EXPECT_EQ(Pty.ReadExactly(5, 5s), (std::vector<unsigned char>{'c', 'h', 'e', 'c', 'k'}));
}
