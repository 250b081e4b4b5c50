// cardprobe's commands on a reader behind ser2net, named by --device as an
// rfc2217:// or socket:// URL: the same verdicts and exit statuses as on a
// local line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Probe.h"
#include "Ser2net.h"

namespace {

using namespace headlesstest;
using testsupport::TSer2net;

}  // namespace

TEST(Remote, CheckThroughSer2netGivesStatusThree) {
  for (auto accepter : {TSer2net::TAccepter::ComPort, TSer2net::TAccepter::RawTcp}) {
    TReader reader;
    TSer2net server(reader.Device, accepter);
    SCOPED_TRACE(server.Url());
    TRun run = RunProbe({"check", "--device", server.Url()});
    EXPECT_TRUE(run.ExitedWith(0)) << run.Show();
    ASSERT_FALSE(run.Lines.empty()) << run.Show();
    EXPECT_TRUE(run.Lines.back().starts_with("status 3 after ")) << run.Show();

    TRun json = RunProbe({"check", "--json", "--device", server.Url()});
    EXPECT_TRUE(json.ExitedWith(0)) << json.Show();
    ASSERT_FALSE(json.Lines.empty()) << json.Show();
    EXPECT_NE(json.Lines.back().find("\"status\":3,"), std::string::npos) << json.Show();
    EXPECT_NE(json.Lines.back().find("\"device\":\"" + server.Url() + "\""), std::string::npos) << json.Show();
    EXPECT_NE(reader.Log().find("rx 02 2D 03"), std::string::npos);
  }
}

TEST(Remote, APortThatCannotBeReachedExitsWithThree) {
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort());
  TRun run = RunProbe({"check", "--device", url});
  EXPECT_TRUE(run.ExitedWith(3)) << run.Show();
  EXPECT_NE(run.Err.find("cardprobe: Error opening com port (" + url + ")"), std::string::npos) << run.Show();
}
