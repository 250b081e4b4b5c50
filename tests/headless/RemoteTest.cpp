// cardprobe's commands on a reader behind ser2net, named by --device as an
// rfc2217:// or socket:// URL: the same verdicts and exit statuses as on a
// local line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PelComm32.h"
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

// A URL that can never be opened is a usage error naming its bad part,
// from --device or from PELCOMM_COM1, and nothing is opened for it.
TEST(Remote, MalformedUrlsAreUsageErrorsNamingTheBadPart) {
  const struct {
    std::vector<std::string> Args;
    const char* Com1;  // PELCOMM_COM1, when the URL comes from there
    const char* Says;
  } cases[] = {
      {{"check", "--device", "rfc2217://127.0.0.1"}, nullptr,
       "--device: \"rfc2217://127.0.0.1\": no port after \"127.0.0.1\""},
      {{"check", "--device", "rfc2217://127.0.0.1:0"}, nullptr, "port \"0\" is not a number from 1 to 65535"},
      {{"read", "--device", "socket://reader:65536"}, nullptr, "port \"65536\" is not a number from 1 to 65535"},
      {{"check", "--device", "rfc2217://reader:2000?timeout=9"}, nullptr, "unknown option \"timeout=9\""},
      {{"monitor", "--device", "rfc2217://[::1:2000"}, nullptr, "IPv6 address \"[::1:2000\" has no closing \"]\""},
      {{"send", "02", "--device", "RFC2217://[fe80::zz]:2000"}, nullptr, "IPv6 address \"[fe80::zz]\" is malformed"},
      {{"check"}, "rfc2217://reader", "PELCOMM_COM1: \"rfc2217://reader\": no port after \"reader\""},
      {{"monitor", "--for", "100"}, "socket://reader:2000?poll_modem", "option \"poll_modem\" is for rfc2217:// only"},
      // The window is never started for one either.
      {{"--device", "rfc2217://reader:0"}, nullptr, "port \"0\""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.Args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown + (c.Com1 ? c.Com1 : ""));
    std::vector<testsupport::TEnvChange> env;
    if (c.Com1) env.push_back({"PELCOMM_COM1", c.Com1});
    TRun run = RunProbe(c.Args, env);
    EXPECT_TRUE(run.ExitedWith(2)) << run.Show();
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err.find(c.Says), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("cardprobe --help"), std::string::npos) << run.Err;
  }
}

// The scheme is taken in any case, as URL schemes are.
TEST(Remote, TheSchemeInCapitalsReachesTheReader) {
  TReader reader;
  TSer2net server(reader.Device, TSer2net::TAccepter::ComPort);
  std::string url = server.Url();
  url.replace(0, std::string("rfc2217").size(), "RFC2217");
  TRun run = RunProbe({"check", "--device", url});
  EXPECT_TRUE(run.ExitedWith(0)) << run.Show();
}

// A host name that does not resolve is said as such, not as a route error.
TEST(Remote, ANameThatDoesNotResolveIsSaidAsSuch) {
  const std::string url = "rfc2217://no-such-host.invalid:2000";
  TRun run = RunProbe({"check", "--device", url});
  EXPECT_TRUE(run.ExitedWith(3)) << run.Show();
  EXPECT_NE(run.Err.find("cardprobe: Error opening com port (" + url + "): cannot resolve no-such-host.invalid: "),
            std::string::npos)
      << run.Show();
  EXPECT_EQ(run.Err.find("route"), std::string::npos) << run.Show();
}

// Why a remote open failed, as the server would have it: a busy ser2net
// port in ser2net's own words, and a raw TCP port named as one.
TEST(Remote, ABusyPortAndARawPortSayWhyTheyCannotBeOpened) {
  TReader reader;
  TSer2net busy(reader.Device);
  pelcomm::TPelComm32 holder;
  holder.Device = busy.Url();
  ASSERT_TRUE(holder.OpenPort());
  // Now and then the connection is reset before ser2net's words arrive (see
  // the component's ser2net test): every try is refused, and the words,
  // when they come, are what the program says.
  const std::string refused = "cardprobe: Error opening com port (" + busy.Url() + "): ";
  TRun held;
  for (int attempt = 0; attempt < 5; ++attempt) {
    held = RunProbe({"check", "--device", busy.Url()});
    EXPECT_TRUE(held.ExitedWith(3)) << held.Show();
    if (held.Err.find(refused + "the remote port refused: Port already in use\n") != std::string::npos) break;
    EXPECT_NE(held.Err.find(refused + "the remote server hung up before the port was ready\n"), std::string::npos)
        << held.Show();
  }
  EXPECT_NE(held.Err.find(refused + "the remote port refused: Port already in use\n"), std::string::npos)
      << held.Show();
  holder.ClosePort();

  TReader other;
  TSer2net raw(other.Device, TSer2net::TAccepter::RawTcp);
  const std::string where = "127.0.0.1:" + std::to_string(raw.Port());
  TRun wrong = RunProbe({"check", "--json", "--device", "rfc2217://" + where});
  EXPECT_TRUE(wrong.ExitedWith(3)) << wrong.Show();
  const std::string reason = "no RFC 2217 answer from " + where + ": a raw TCP port? use socket://";
  EXPECT_NE(wrong.Err.find("cardprobe: Error opening com port (rfc2217://" + where + "): " + reason + "\n"),
            std::string::npos)
      << wrong.Show();
  ASSERT_FALSE(wrong.Lines.empty());
  EXPECT_NE(wrong.Lines.back().find("\"reason\":\"" + reason + "\""), std::string::npos) << wrong.Show();
}
