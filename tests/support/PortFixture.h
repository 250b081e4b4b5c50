#pragma once
// A component opened on a pseudo-terminal at 9600 8N1; the test holds the master.
#include <gtest/gtest.h>
#include <termios.h>

#include "ComponentHarness.h"
#include "PelComm32.h"
#include "PtyPair.h"

namespace testsupport {

// A fresh terminal has software flow control on, and the component keeps
// the device's flow control: XON/XOFF bytes would be taken out of the data.
// The line here is binary, as a card reader's is.
inline bool TurnOffSoftwareFlowControl(const TPtyPair& pty) {
  termios t{};
  if (::tcgetattr(pty.Master(), &t) != 0) return false;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  return ::tcsetattr(pty.Master(), TCSANOW, &t) == 0;
}

inline bool OpenOn(pelcomm::TPelComm32& comm, const TPtyPair& pty) {
  if (!TurnOffSoftwareFlowControl(pty)) return false;
  TScopedEnv com1("PELCOMM_COM1", pty.SlavePath());
  comm.CommPort = pelcomm::TvCommPort::Com1;
  comm.BaudRate = pelcomm::TvBaudRate::___9600;
  comm.DataBits = pelcomm::TvDataBits::_8;
  return comm.OpenPort();
}

// One port of several a test runs side by side. Construct under TNoRealPorts.
struct TBinaryLine {
  TBinaryLine() : Opened(OpenOn(Comm, Pty)) {}
  TPtyPair Pty;
  pelcomm::TPelComm32 Comm;
  TReceived Got{Comm};
  bool Opened;
};

class TOpenPort : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(OpenOn(Comm, Pty)); }
  TNoRealPorts NoPorts;
  TPtyPair Pty;
  pelcomm::TPelComm32 Comm;
  TReceived Got{Comm};
  TTempTrace Trace;  // off until a test turns it on
};

}  // namespace testsupport
