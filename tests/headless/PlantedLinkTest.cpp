// A transcript or trace named through a world-writable sticky folder (as
// /tmp is) may be a link someone else put there, to make root append to a
// file of their choice: such a link is refused, ours and the folder
// owner's are followed, as the kernel's protected_symlinks would have it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "Probe.h"
#include "TempDir.h"

namespace {

using namespace headlesstest;

constexpr uid_t Other = 65534;
const std::string Refusal = "a symbolic link that another user put in a folder anyone may write to; not followed";

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A sticky folder anyone may write to, owned by FolderOwner, holding Link
// (owned by LinkOwner) to a file outside it that holds "precious\n".
struct TStickyFolder {
  TStickyFolder(uid_t FolderOwner, uid_t LinkOwner, const std::string& LinkName = "trace.txt") {
    Folder = Root / "sticky";
    Target = Root / "target.txt";
    Link = Folder + "/" + LinkName;
    Ok = ::mkdir(Folder.c_str(), 0777) == 0 && ::chmod(Folder.c_str(), 01777) == 0 &&
         ::chown(Folder.c_str(), FolderOwner, FolderOwner) == 0;
    std::ofstream(Target) << "precious\n";
    Ok = Ok && ::symlink(Target.c_str(), Link.c_str()) == 0 && ::lchown(Link.c_str(), LinkOwner, LinkOwner) == 0;
  }
  testsupport::TTempDir Root;
  std::string Folder, Target, Link;
  bool Ok = false;
};

struct TCase {
  const char* Name;
  uid_t FolderOwner, LinkOwner;
  bool Followed;
};
const TCase Cases[] = {
    {"another user's link in root's folder", 0, Other, false},
    {"our own link", 0, 0, true},
    {"the folder owner's link", Other, Other, true},
};

bool NeedsRoot() { return ::geteuid() != 0; }

TEST(PlantedLink, ATranscriptThroughAnotherUsersLinkIsRefused) {
  if (NeedsRoot()) GTEST_SKIP() << "needs root to give a link to another user";
  TReader reader;
  for (const TCase& c : Cases) {
    for (std::vector<std::string> face : {std::vector<std::string>{"check", "--device", reader.Device},
                                          {"-platform", "offscreen"}}) {
      if (c.Followed && face[0] != "check") continue;  // the window would stay open
      SCOPED_TRACE(std::string(c.Name) + ", " + face[0]);
      TStickyFolder sticky(c.FolderOwner, c.LinkOwner);
      ASSERT_TRUE(sticky.Ok) << std::strerror(errno);
      std::vector<std::string> args = face;
      args.insert(args.end(), {"--transcript", sticky.Link});
      TRun run = RunProbe(args, {{"QT_QPA_PLATFORM", "offscreen"}});
      if (c.Followed) {
        EXPECT_TRUE(run.ExitedWith(0)) << run.Show();
        EXPECT_GT(FileText(sticky.Target).size(), std::string("precious\n").size()) << "nothing was appended";
      } else {
        EXPECT_TRUE(run.ExitedWith(2)) << run.Show();
        EXPECT_NE(run.Err.find("cardprobe: transcript " + sticky.Link + ": " + Refusal), std::string::npos)
            << run.Show();
        EXPECT_EQ(FileText(sticky.Target), "precious\n");
      }
    }
  }
}

// The trace is the component's: a refused file is said once on standard
// error, and the run goes on without it.
TEST(PlantedLink, ATraceThroughAnotherUsersLinkIsRefused) {
  if (NeedsRoot()) GTEST_SKIP() << "needs root to give a link to another user";
  TReader reader;
  for (const TCase& c : Cases) {
    SCOPED_TRACE(c.Name);
    TStickyFolder sticky(c.FolderOwner, c.LinkOwner);
    ASSERT_TRUE(sticky.Ok) << std::strerror(errno);
    TRun run = RunProbe({"check", "--device", reader.Device}, {{"PELCOMM_TRACE", sticky.Link}});
    EXPECT_TRUE(run.ExitedWith(0)) << run.Show();
    const std::string said = "trace: cannot write to " + sticky.Link + ": " + Refusal;
    if (c.Followed) {
      EXPECT_EQ(run.Err.find(said), std::string::npos) << run.Show();
      EXPECT_NE(FileText(sticky.Target).find("Stopping the Comm"), std::string::npos) << FileText(sticky.Target);
    } else {
      EXPECT_NE(run.Err.find(said), std::string::npos) << run.Show();
      EXPECT_EQ(FileText(sticky.Target), "precious\n");
    }
  }
}

// A planted link anywhere on the way counts, not only at its end; a path
// through links of our own that ends in a file still to be made works.
TEST(PlantedLink, ALinkOnTheWayCountsAndOwnLinksLeadToANewFile) {
  if (NeedsRoot()) GTEST_SKIP() << "needs root to give a link to another user";
  TReader reader;
  testsupport::TTempDir root;
  const std::string folder = root / "sticky";
  ASSERT_EQ(::mkdir(folder.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  const std::string real = root / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real.c_str(), (folder + "/planted").c_str()), 0);
  ASSERT_EQ(::lchown((folder + "/planted").c_str(), Other, Other), 0);
  ASSERT_EQ(::symlink("../real", (folder + "/ours").c_str()), 0);

  TRun refused = RunProbe({"check", "--device", reader.Device, "--transcript", folder + "/planted/t.log"});
  EXPECT_TRUE(refused.ExitedWith(2)) << refused.Show();
  EXPECT_NE(refused.Err.find(Refusal), std::string::npos) << refused.Show();
  EXPECT_NE(::access((real + "/t.log").c_str(), F_OK), 0) << "the file was made through the planted link";

  TRun ours = RunProbe({"check", "--device", reader.Device, "--transcript", folder + "/ours/./t.log"});
  EXPECT_TRUE(ours.ExitedWith(0)) << ours.Show();
  EXPECT_NE(FileText(real + "/t.log").find("<"), std::string::npos) << FileText(real + "/t.log");
}

}  // namespace
