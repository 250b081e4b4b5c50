// A soak on the real cdc_acm against the virtual reader answering on the
// ACM function's tty, the gadget unbound from its controller mid-run and
// bound again: the rounds while it is off are lost lines, the port is
// opened again on the same node, the rounds after it pass, and the run
// ends on its time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Await.h"
#include "CardReader.h"
#include "ComponentHarness.h"
#include "Gadget.h"
#include "GuestLine.h"
#include "GuestProgram.h"
#include "ReaderRelay.h"

using namespace guest;
using namespace std::chrono_literals;
using testsupport::Await;

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

QJsonObject Json(const std::string& line) { return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object(); }
std::string Verdict(const QJsonObject& round) { return round.value("verdict").toString().toStdString(); }

// The verdicts in order, as runs of the same one: pass x4, lost line x2, ...
std::vector<std::pair<std::string, int>> RunsOf(const std::vector<QJsonObject>& rounds) {
  std::vector<std::pair<std::string, int>> runs;
  for (const QJsonObject& r : rounds) {
    if (runs.empty() || runs.back().first != Verdict(r)) runs.emplace_back(Verdict(r), 0);
    ++runs.back().second;
  }
  return runs;
}

std::string Shown(const std::vector<std::pair<std::string, int>>& runs) {
  std::string s;
  for (const auto& [verdict, n] : runs) s += (s.empty() ? "" : ", ") + verdict + " x" + std::to_string(n);
  return s;
}

class GadgetSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InGuest()) << "these cases run only inside the real-driver guest";
    ASSERT_FALSE(GadgetAcm().Device.empty()) << "no gadgets: these cases run under with-gadgets";
    ASSERT_TRUE(QuietLine(GadgetAcm().Device));
  }
  void TearDown() override {
    // leave the gadget in for the next case
    if (!GadgetAcm().Device.empty() && !Exists(GadgetAcm().Device) && PlugIn(GadgetAcm()))
      Await([] { return Exists(GadgetAcm().Device); }, 15s);
  }
  testsupport::TNoRealPorts NoPorts;
};

TEST_F(GadgetSoak, RoundsWhileTheGadgetIsUnboundAreLostLinesAndTheRunGoesOnOnTheSameNode) {
  constexpr int ForMs = 6000, IntervalMs = 300, PassesBefore = 3, LostBefore = 2;
  const std::string node = GadgetAcm().Device;
  cardsim::TCardReader reader;
  reader.Start();
  const int readerEnd = OpenRaw(reader.DevicePath());
  ASSERT_GE(readerEnd, 0);
  std::vector<QJsonObject> rounds;
  std::optional<QJsonObject> summary;
  std::optional<int> status;
  std::string errors;
  bool unbound = false, rebound = false;
  {
    TRejoiningRelay relay(readerEnd, AcmGadgetSide());
    ASSERT_TRUE(relay.Joined()) << AcmGadgetSide() << " does not open";
    testsupport::TProgram probe(CARDPROBE_PATH,
                                {"check", "--device", node, "--for", std::to_string(ForMs / 1000) + "s", "--interval",
                                 std::to_string(IntervalMs), "--expect", "3", "--json"}, NoWindow);
    int passed = 0, lost = 0;
    while (std::optional<std::string> line = probe.ReadLine(20s)) {
      const QJsonObject o = Json(*line);
      ASSERT_FALSE(o.isEmpty()) << "not a JSON object: " << *line;
      if (o.value("summary").toBool()) {
        summary = o;
        continue;
      }
      rounds.push_back(o);
      if (!unbound && Verdict(o) == "pass" && ++passed == PassesBefore) {
        ASSERT_TRUE(Unplug(GadgetAcm()));
        unbound = true;
      } else if (unbound && !rebound && Verdict(o) == "lost line" && ++lost == LostBefore) {
        // off over more than one attempt to open it again; back on once its
        // own side is open, so the first round on the line has a reader
        ASSERT_TRUE(Await([&] { return relay.Rejoins() > 0 || relay.RejoinError(); }, 10s))
            << AcmGadgetSide() << " was not hung up by the unbind";
        ASSERT_EQ(relay.RejoinError(), 0)
            << AcmGadgetSide() << " does not open again: "
            << (relay.RejoinError() == ELOOP ? "it keeps hanging up" : std::strerror(relay.RejoinError()));
        ASSERT_TRUE(PlugIn(GadgetAcm()));
        rebound = true;
      }
    }
    status = probe.Wait(20s);
    errors = probe.Errors();
    EXPECT_EQ(relay.Rejoins(), 1) << "the unbind hangs the ACM function's tty up once";
  }
  reader.Stop();

  const auto runs = RunsOf(rounds);
  // when the rounds of the unbind started, and the first one back
  std::string when;
  for (std::size_t i = 0; i < rounds.size(); ++i)
    if (Verdict(rounds[i]) != "pass" || (i > 0 && Verdict(rounds[i - 1]) != "pass"))
      when += (when.empty() ? "" : ", ") + std::to_string(std::lround(rounds[i].value("t_ms").toDouble()));
  std::printf("cardprobe check --for %d s --interval %d on %s, unbound after %d passes, bound after %d lost lines: %s "
              "(at %s ms); re-opened %d time(s), %.0f ms without a line; the last round at %.0f ms\n",
              ForMs / 1000, IntervalMs, node.c_str(), PassesBefore, LostBefore, Shown(runs).c_str(), when.c_str(),
              summary ? summary->value("reopens").toInt() : -1, summary ? summary->value("no_line_ms").toDouble() : -1.0,
              rounds.empty() ? -1.0 : rounds.back().value("t_ms").toDouble());
  ASSERT_TRUE(rebound) << "not " << LostBefore << " lost lines after the unbind: " << Shown(runs) << "\n" << errors;
  ASSERT_TRUE(summary) << "no summary\n" << errors;
  EXPECT_TRUE(testsupport::ExitedWith(status, 1)) << testsupport::StatusText(status) << "\n" << errors;

  // passes, the lost lines while it was off, and passes again to the end
  ASSERT_EQ(runs.size(), 3u) << Shown(runs);
  // (one more pass when this thread came late to the third one)
  EXPECT_EQ(runs[0].first, "pass") << Shown(runs);
  EXPECT_GE(runs[0].second, PassesBefore) << Shown(runs);
  EXPECT_EQ(runs[1].first, "lost line") << Shown(runs);
  EXPECT_GE(runs[1].second, LostBefore) << Shown(runs);
  EXPECT_EQ(runs[2].first, "pass") << Shown(runs);
  EXPECT_GE(runs[2].second, 2) << Shown(runs);
  for (const QJsonObject& r : rounds) EXPECT_EQ(r.value("device").toString().toStdString(), node);
  EXPECT_TRUE(Exists(node)) << node << " is not back";

  EXPECT_EQ(summary->value("device").toString().toStdString(), node);
  EXPECT_FALSE(summary->value("passed").toBool());
  EXPECT_EQ(summary->value("rounds").toInt(), static_cast<int>(rounds.size()));
  EXPECT_EQ(summary->value("rounds_passed").toInt(), runs[0].second + runs[2].second);
  const QJsonObject failures = summary->value("failures").toObject();
  for (auto it = failures.begin(); it != failures.end(); ++it)
    EXPECT_EQ(it.value().toInt(), it.key() == "lost_line" ? runs[1].second : 0) << it.key().toStdString();
  EXPECT_GE(summary->value("reopens").toInt(), 1);
  EXPECT_GT(summary->value("no_line_ms").toDouble(), 0);
  EXPECT_EQ(summary->value("longest_failure_run").toInt(), runs[1].second);

  // on time: it went on to its end, and started no round after it
  const double last = rounds.back().value("t_ms").toDouble();
  EXPECT_LT(last, ForMs) << "a round started after the run's time";
  EXPECT_GT(last, ForMs - 3 * IntervalMs) << "the run ended early";
}

}  // namespace
