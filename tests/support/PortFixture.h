#pragma once
// A component opened on a pseudo-terminal at 9600 8N1; the test holds the
// master. The terminal is left as the kernel makes it (XON/XOFF on), as
// users' lines are.
#include <gtest/gtest.h>
#include <termios.h>

#include "ComponentHarness.h"
#include "PelComm32.h"
#include "PtyPair.h"

namespace testsupport {

inline bool OpenOn(pelcomm::TPelComm32& comm, const TPtyPair& pty) {
  comm.Device = pty.SlavePath();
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
