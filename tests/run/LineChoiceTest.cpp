// The line a face asks for, as it reaches the component and as it is
// written for people.
#include <gtest/gtest.h>

#include "ports/LineRate.h"
#include "run/LineChoice.h"

// Follows a chosen line from what was asked to where it is used. SetRate splits the rate into a
// table value and an explicit figure, and the framing fields are set directly beside it. Text then
// spells both for people, and ApplyTo copies them to the component together with the device's
// name.
TEST(LineChoice, RatesInAndOutOfTheTableAndTheirText) {
  struct TCase {
    unsigned Asked;
    pelcomm::TvBaudRate Table;
    std::uint32_t Bps;
    const char* Text;
  };
  // A rate outside the table leaves BaudRate at the 9600 entry and goes into BitsPerSecond, where
  // 0 means that the table entry counts. So 115200 gives ___9600 with 115200 and still reads
  // "115200 8N1".
  const TCase cases[] = {
      {9600, pelcomm::TvBaudRate::___9600, 0, "9600 8N1"},
      {110, pelcomm::TvBaudRate::____110, 0, "110 8N1"},
      {256000, pelcomm::TvBaudRate::_256000, 0, "256000 8N1"},
      {115200, pelcomm::TvBaudRate::___9600, 115200, "115200 8N1"},
      {0, pelcomm::TvBaudRate::___9600, 0, "9600 8N1"},  // the seed's
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Asked);
    TLineChoice choice;
    choice.SetRate(c.Asked);
    EXPECT_EQ(choice.BaudRate, c.Table);
    EXPECT_EQ(choice.BitsPerSecond, c.Bps);
    EXPECT_EQ(choice.Text(), c.Text);
  }
}

TEST(LineChoice, FramingTextAndWhatTheLineReallyRunsAt) {
  TLineChoice choice;
  choice.SetRate(19200);
  choice.Parity = pelcomm::TvParity::Even;
  choice.DataBits = pelcomm::TvDataBits::_7;
  choice.StopBits = pelcomm::TvStopBits::_1_5;
  EXPECT_EQ(choice.Text(), "19200 7E1.5");
  choice.Parity = pelcomm::TvParity::Space;
  choice.StopBits = pelcomm::TvStopBits::_2;
  EXPECT_EQ(choice.Text(), "19200 7S2");
  const ports::TLineRate exact{19200, ""};
  EXPECT_EQ(choice.Text(&exact), "19200 7S2");
  // A rate that carries a note replaces the one asked for, and its fraction is cut, not rounded:
  // 19230.7 reads "about 19230".
  const ports::TLineRate near{19230.7, "the adapter makes about 19230"};
  EXPECT_EQ(choice.Text(&near), "about 19230 7S2");
}

TEST(LineChoice, AppliedToTheComponent) {
  pelcomm::TPelComm32 port;
  // Set to something other than Com1, so the check below shows that ApplyTo resets it when a
  // device is named.
  port.CommPort = pelcomm::TvCommPort::Com3;
  TLineChoice choice;
  choice.SetRate(57600);
  choice.Parity = pelcomm::TvParity::Odd;
  choice.DataBits = pelcomm::TvDataBits::_5;
  choice.StopBits = pelcomm::TvStopBits::_2;
  choice.ApplyTo(port, "/dev/ttyUSB3");
  EXPECT_EQ(port.Device, "/dev/ttyUSB3");
  EXPECT_EQ(port.CommPort, pelcomm::TvCommPort::Com1);
  EXPECT_EQ(port.BitsPerSecond, 57600u);
  EXPECT_EQ(port.Parity, pelcomm::TvParity::Odd);
  EXPECT_EQ(port.DataBits, pelcomm::TvDataBits::_5);
  EXPECT_EQ(port.StopBits, pelcomm::TvStopBits::_2);
  // COM1's device is the component's to look up.
  choice.ApplyTo(port, "");
  EXPECT_EQ(port.Device, "");
}
