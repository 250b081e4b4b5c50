// Exclusive use on a real tty: another (non-root) process in the guest
// cannot open a port the component holds, and can once it is free.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include "ChildProcess.h"
#include "GuestLine.h"

using namespace guest;
using namespace std::chrono_literals;

namespace {

constexpr const char* Nobody = "65534";

class UartExclusive : public TGuestLineTest {
 protected:
  void SetUp() override {
    SetUpOn(Uart());
    // The guest's device nodes are root's alone; a refusal must come from
    // the holder, not from the node's mode.
    struct stat st {};
    ASSERT_EQ(::stat(Driver->Device.c_str(), &st), 0);
    Mode = st.st_mode & 07777;
    ASSERT_EQ(::chmod(Driver->Device.c_str(), 0666), 0);
  }
  void TearDown() override { ::chmod(Driver->Device.c_str(), Mode); }

  // What another user's process says when it opens the port through the
  // component.
  static std::string OtherProcessOpens(const std::string& device) {
    testsupport::TChildProcess child({PORT_CHILD, "--user", Nobody, "open", device});
    std::optional<std::string> said = child.ReadLine(20s);
    child.CloseInput();
    child.Wait(10s);
    return said.value_or("(nothing)");
  }

  mode_t Mode = 0600;
};

TEST_F(UartExclusive, AnotherProcessIsRefusedWhileTheComponentHoldsThePort) {
  EXPECT_EQ(OtherProcessOpens(Driver->Device), "open") << "the free port";
  ASSERT_TRUE(Open());
  EXPECT_EQ(OtherProcessOpens(Driver->Device), "error: Error opening com port") << "the held port";
  Comm.ClosePort();
  EXPECT_EQ(OtherProcessOpens(Driver->Device), "open") << "the port after ClosePort";
}

}  // namespace
