// No descriptor escapes: a program started while the port is open inherits
// none of the component's descriptors, and a holder that is killed leaves
// the port free for the next open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "Await.h"
#include "ChildProcess.h"
#include "ComponentHarness.h"
#include "PortFixture.h"

using namespace testsupport;
using namespace std::chrono_literals;

TEST(NoDescriptorEscapes, AChildStartedWhileThePortIsOpenHoldsNoneOfTheComponents) {
  TNoRealPorts noPorts;
  TPtyPair pty;
  // Taken once the pseudo-terminal exists, so the difference below leaves out its descriptors and
  // keeps those that appear with the open and the first send.
  const std::set<int> before = OpenDescriptors();
  pelcomm::TPelComm32 comm;
  ASSERT_TRUE(OpenOn(comm, pty));
  ASSERT_TRUE(comm.SendData("x", 1));
  std::set<int> component;
  for (int fd : OpenDescriptors())
    if (!before.count(fd)) component.insert(fd);
  ASSERT_GE(component.size(), 3u) << "the device, the stop signal and the window's wake-up at least";

  TChildProcess child({PORT_CHILD, "fds"});
  std::set<int> inherited;
  while (std::optional<std::string> line = child.ReadLine(5s)) inherited.insert(std::atoi(line->c_str()));
  // Descriptor 1 carries the child's report, so it has to be in the list. Without this check a
  // child that printed nothing would leave the set empty and pass the loop below.
  ASSERT_TRUE(inherited.count(1)) << "the child did not report";
  for (int fd : component) EXPECT_FALSE(inherited.count(fd)) << "descriptor " << fd << " escaped";
  comm.ClosePort();
}

TEST(NoDescriptorEscapes, AKilledHolderLeavesThePortFree) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "a pseudo-terminal keeps a killed holder's exclusive-use flag until its master "
                    "closes, and only root passes that; a serial device drops it at its last close";
  TNoRealPorts noPorts;
  TPtyPair pty;
  TChildProcess holder({PORT_CHILD, "open", pty.SlavePath()});
  // Waiting for this line puts the two processes in order: the holder has the port before the open
  // below tries it.
  ASSERT_EQ(holder.ReadLine(5s), "open");

  pelcomm::TPelComm32 comm;
  try {
    // Only a throw passes: a plain false return would reach the failure on the next line too.
    OpenOn(comm, pty);
    ADD_FAILURE() << "opened a port another process holds";
  } catch (const pelcomm::ECommsError& e) {
    EXPECT_STREQ(e.what(), pelcomm::MsgErrorOpening);
  }
  EXPECT_FALSE(comm.IsOpen());

  holder.Kill();
  // The same object is used again, so the refused open must also have left it able to open.
  EXPECT_TRUE(OpenOn(comm, pty));
  EXPECT_TRUE(comm.IsOpen());
  comm.ClosePort();
}
