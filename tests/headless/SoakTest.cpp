// check repeated as a soak: every round judged and counted as the faults
// the virtual reader injects, the summaries and the JUnit report as a CI
// reads them, many readers at once, one of them on a ser2net killed and
// started again mid-run.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Probe.h"
#include "Ser2net.h"
#include "TempDir.h"

namespace {

using namespace headlesstest;
using namespace std::chrono_literals;

// A line that is not a JSON object gives an empty one rather than an error, so callers must check
// for it or compare a field that would then be missing.
QJsonObject Json(const std::string& line) { return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object(); }
std::string Text(const QJsonValue& v) { return v.toString().toStdString(); }

struct TRecords {
  std::map<std::string, std::vector<QJsonObject>> Rounds;  // by device
  std::map<std::string, QJsonObject> Summaries;            // by device, "" for the one over all
};

// Sorts a run's --json lines into rounds and summaries. The rounds of a device keep the order they
// were printed in, which lets a test take round n at index n - 1.
TRecords RecordsOf(const std::vector<std::string>& lines) {
  TRecords r;
  for (const std::string& l : lines) {
    const QJsonObject o = Json(l);
    if (o.isEmpty()) {
      ADD_FAILURE() << "not a JSON object: " << l;
      continue;
    }
    // A round's record need not carry "summary": a missing value reads as false. The summary over
    // all readers has a null device and is filed under "".
    if (o.value("summary").toBool())
      r.Summaries[o.value("device").isNull() ? "" : Text(o.value("device"))] = o;
    else
      r.Rounds[Text(o.value("device"))].push_back(o);
  }
  return r;
}

// The verdict cardsim's faults give the Nth command, as it counts them.
std::string Injected(int n, int drop, int garble, int status) {
  // The order decides when several faults fall on one command: with 3, 4 and 5, command 12 is both
  // a third and a fourth and counts as "no reply". In 1 to 12 that gives no reply at 3, 6, 9 and
  // 12, no status at 4 and 8, wrong status at 5 and 10, and a pass at 1, 2, 7 and 11. None of the
  // divisors may be 0.
  if (n % drop == 0) return "no reply";
  if (n % garble == 0) return "no status";
  if (n % status == 0) return "wrong status";
  return "pass";
}

struct TJUnitCase {
  std::string Suite, Name, Result;  // "passed", "failure", "error"
};

// The report as a CI reads it, through junitparser.
std::vector<TJUnitCase> ParseJUnit(const std::string& path, std::string& problem) {
  // The script prints one "suite|case|result" line per test case, the result being the lower-case
  // class name of the first entry junitparser finds, or "passed" when there is none.
  testsupport::TProgram python("/usr/bin/python3",
                               {"-c",
                                "import sys\n"
                                "from junitparser import JUnitXml, Failure, Error\n"
                                "for suite in JUnitXml.fromfile(sys.argv[1]):\n"
                                "    for case in suite:\n"
                                "        kinds = [type(r).__name__.lower() for r in case.result]\n"
                                "        print(suite.name + '|' + case.name + '|' + (kinds[0] if kinds else 'passed'))\n",
                                path});
  std::vector<TJUnitCase> cases;
  while (auto line = python.ReadLine(Deadline)) {
    // Split at the first and the last bar, so a bar inside the case name stays part of the name.
    const auto a = line->find('|'), b = line->rfind('|');
    cases.push_back({line->substr(0, a), line->substr(a + 1, b - a - 1), line->substr(b + 1)});
  }
  // problem is written only when the script fails, so the caller passes in an empty string and
  // checks it afterwards; cases read before the failure are still returned.
  if (!testsupport::ExitedWith(python.Wait(Deadline), 0)) problem = python.Errors();
  return cases;
}

TEST(Soak, BadRepetitionsAreUsageErrorsThatSayWhy) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Says;
  } cases[] = {
      {{"check", "--repeat", "0"}, "--repeat: \"0\" is not a count (1 or more)"},
      {{"check", "--repeat", "-3"}, "--repeat: \"-3\" is not a count"},
      {{"check", "--repeat", "many"}, "--repeat: \"many\" is not a count"},
      {{"check", "--for", "0"}, "--for: \"0\" is not a duration"},
      {{"check", "--for", "-90s"}, "--for: \"-90s\" is not a duration"},
      {{"check", "--for", "15x"}, "--for: \"15x\" is not a duration"},
      {{"check", "--for", "8d"}, "--for: \"8d\" is not a duration"},
      {{"check", "--repeat", "5", "--for", "1m"}, "--repeat and --for both say when the run ends"},
      {{"check", "--interval", "100"}, "--interval goes with a repeated run"},
      {{"check", "--repeat", "2", "--interval", "0"}, "--interval: \"0\" is not a time in ms"},
      {{"check", "--repeat", "2", "--max-failures", "-1"}, "--max-failures: \"-1\" is not a count (0 or more)"},
      {{"check", "--stop-on-failure"}, "--stop-on-failure goes with a repeated run"},
      {{"check", "--junit", "report.xml"}, "--junit goes with a repeated run"},
      {{"check", "--repeat", "2", "--junit", ""}, "--junit needs a file name"},
      {{"monitor", "--repeat", "2"}, "--repeat only goes with check, read and send"},
      {{"check", "--repeat", "2", "--transcript", "t.log"}, "--transcript does not go with --repeat or --for"},
      {{"check", "--devices-from", "/nonexistent/readers"}, "--devices-from: /nonexistent/readers: No such file"},
      {{"list", "--devices-from", "/dev/null"}, "does not go with list"},
  };
  for (const TCase& c : cases) {
    std::string shown;
    for (const auto& a : c.Args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    // No case names a reader, and ProbeEnv points COM1 at a path that does not exist, so status 2
    // has to come from the arguments and not from a port.
    const TRun run = RunProbe(c.Args);
    EXPECT_TRUE(run.ExitedWith(2)) << run.Show();
    EXPECT_NE(run.Err.find(c.Says), std::string::npos) << run.Show();
    EXPECT_TRUE(run.Out.empty()) << run.Show();
  }
}

// Holds one run of 12 rounds against Injected three times over: in its records, its summary and
// its JUnit report. Two more runs on the same reader then try --max-failures and
// --stop-on-failure.
TEST(Soak, EveryInjectedFaultIsCountedAsItsVerdictInTheRecordsTheSummaryAndTheReport) {
  TReader reader({"--drop-every", "3", "--garble-every", "4", "--status-every", "5:1", "--delay-ms", "10"});
  testsupport::TTempDir temp;
  const std::string report = temp / "soak.xml";
  const TRun run = RunProbe({"check", "--device", reader.Device, "--repeat", "12", "--timeout", "400", "--expect",
                             "3", "--json", "--junit", report});
  EXPECT_TRUE(run.ExitedWith(1)) << run.Show();
  const TRecords got = RecordsOf(run.Lines);
  const auto& rounds = got.Rounds.at(reader.Device);
  // Fatal on a mismatch, since the loop below indexes the rounds up to 11.
  ASSERT_EQ(rounds.size(), 12u) << run.Show();
  std::map<std::string, int> want;
  for (int n = 1; n <= 12; ++n) {
    const QJsonObject& r = rounds[n - 1];
    EXPECT_EQ(r.value("round").toInt(), n);
    EXPECT_EQ(Text(r.value("verdict")), Injected(n, 3, 4, 5)) << "round " << n;
    // The expected counts come from the same function as the expected verdicts: 4 no reply, 2 no
    // status, 2 wrong status and 4 passes.
    ++want[Injected(n, 3, 4, 5)];
    if (Injected(n, 3, 4, 5) == "pass") {
      EXPECT_EQ(r.value("status").toInt(), 3);
      EXPECT_EQ(Text(r.value("hex")), "21");
      // The 10 is the reader's --delay-ms. The sum, 255, is also the least the summary's shortest
      // round may take further down.
      EXPECT_GE(r.value("rtt_ms").toDouble(), 250 + 10 - 5);
    }
    if (Injected(n, 3, 4, 5) == "no reply") {
      // Without a reply there is no round trip to time: the field is null, not 0.
      EXPECT_TRUE(r.value("rtt_ms").isNull());
    }
    if (n > 1) {
      EXPECT_GT(r.value("t_ms").toDouble(), rounds[n - 2].value("t_ms").toDouble());
    }
  }
  const QJsonObject& s = got.Summaries.at(reader.Device);
  EXPECT_FALSE(s.value("passed").toBool());
  EXPECT_EQ(s.value("rounds").toInt(), 12);
  EXPECT_EQ(s.value("rounds_passed").toInt(), want["pass"]);
  const QJsonObject failures = s.value("failures").toObject();
  EXPECT_EQ(failures.value("no_reply").toInt(), want["no reply"]);
  EXPECT_EQ(failures.value("no_status").toInt(), want["no status"]);
  EXPECT_EQ(failures.value("wrong_status").toInt(), want["wrong status"]);
  EXPECT_EQ(failures.value("lost_line").toInt(), 0);
  const QJsonObject times = s.value("round_ms").toObject();
  EXPECT_LE(times.value("min").toDouble(), times.value("p50").toDouble());
  EXPECT_LE(times.value("p99").toDouble(), times.value("max").toDouble());
  EXPECT_GE(times.value("min").toDouble(), 255);
  EXPECT_EQ(got.Summaries.count(""), 0u) << "one reader: no summary over all";

  std::string problem;
  const std::vector<TJUnitCase> cases = ParseJUnit(report, problem);
  ASSERT_TRUE(problem.empty()) << problem;
  // Looked up by case name below; a case missing from the report reads as an empty string, which
  // is neither "passed" nor "failure", so the test fails for it too.
  std::map<std::string, std::string> result;
  for (const TJUnitCase& c : cases) {
    EXPECT_EQ(c.Suite, reader.Device);
    result[c.Name] = c.Result;
  }
  // The three kinds of injected fault each fail a case of their own, while the two cases about the
  // line itself pass.
  EXPECT_EQ(result["every round got a reply"], "failure");
  EXPECT_EQ(result["every reply was a status"], "failure");
  EXPECT_EQ(result["every status was the one expected"], "failure");
  EXPECT_EQ(result["the line had no errors"], "passed");
  EXPECT_EQ(result["the line was kept"], "passed");

  // As many failures as allowed: the run passes, and so does its report.
  const int failed = 12 - want["pass"];
  // The limit is 8, the failures of commands 1 to 12. It also holds if the reader counts on from
  // the first run: commands 13 to 24 would fail at 15, 16, 18, 20, 21 and 24, which is 6. Round 3
  // is a dropped command either way, as 3 and 15 are both multiples of 3.
  const TRun allowed = RunProbe({"check", "--device", reader.Device, "--repeat", "12", "--timeout", "400", "--expect",
                                 "3", "--max-failures", std::to_string(failed), "--junit", report});
  EXPECT_TRUE(allowed.ExitedWith(0)) << allowed.Show();
  for (const TJUnitCase& c : ParseJUnit(report, problem)) EXPECT_EQ(c.Result, "passed") << c.Name;
  // Without --json: the failed rounds as lines, a summary, no progress line
  // on an error stream that is no terminal.
  EXPECT_NE(allowed.Out.find("round 3 at "), std::string::npos) << allowed.Show();
  EXPECT_NE(allowed.Out.find(": no reply"), std::string::npos) << allowed.Show();
  EXPECT_NE(allowed.Out.find(reader.Device + ": passed, 12 rounds"), std::string::npos) << allowed.Show();
  EXPECT_NE(allowed.Out.find("round time ms: min "), std::string::npos) << allowed.Show();
  EXPECT_EQ(allowed.Err.find('\r'), std::string::npos) << allowed.Show();

  const TRun stopped = RunProbe({"check", "--device", reader.Device, "--repeat", "50", "--timeout", "400", "--expect",
                                 "3", "--stop-on-failure", "--json"});
  EXPECT_TRUE(stopped.ExitedWith(1)) << stopped.Show();
  const TRecords fast = RecordsOf(stopped.Lines);
  ASSERT_FALSE(fast.Rounds.at(reader.Device).empty());
  // Of three commands in a row one is a multiple of 3 and gets no reply, so the first failure
  // comes by the third round wherever the reader's count stands.
  EXPECT_LE(fast.Rounds.at(reader.Device).size(), 3u) << "ends at the first failure";
  EXPECT_NE(Text(fast.Rounds.at(reader.Device).back().value("verdict")), "pass");
}

TEST(Soak, ReadersFromAFileAndTheCommandLineRunAtOnceWithASummaryEachAndOneOverAll) {
  // The third reader reports another status than the default and must pass all the same, because
  // the run below gives no --expect.
  TReader a, b, c({"--status", "20"});
  testsupport::TTempDir temp;
  const std::string list = temp / "readers";
  const std::string missing = temp / "ttyUSB9";
  // The list mixes a comment line, a comment behind a path, an empty line and an indented path;
  // the lookups by device below succeed only if the bare paths are taken from it. The stream is a
  // temporary, closed at the end of this statement, so the file is complete before cardprobe reads
  // it.
  std::ofstream(list) << "# the rack\n" << b.Device << "   # second slot\n\n  " << c.Device << "\n";
  const TRun run = RunProbe({"check", "--device", a.Device, "--devices-from", list, "--for", "1500ms", "--json"});
  EXPECT_TRUE(run.ExitedWith(0)) << run.Show();
  const TRecords got = RecordsOf(run.Lines);
  for (const std::string& d : {a.Device, b.Device, c.Device}) {
    SCOPED_TRACE(d);
    ASSERT_TRUE(got.Summaries.count(d)) << run.Show();
    EXPECT_TRUE(got.Summaries.at(d).value("passed").toBool());
    EXPECT_GE(got.Rounds.at(d).size(), 3u);
    EXPECT_EQ(got.Summaries.at(d).value("rounds").toInt(), static_cast<int>(got.Rounds.at(d).size()));
    // t_ms has to lie within the 1500 ms of --for even for the last round.
    EXPECT_LT(got.Rounds.at(d).back().value("t_ms").toDouble(), 1500);
  }
  ASSERT_TRUE(got.Summaries.count(""));
  const QJsonObject& all = got.Summaries.at("");
  EXPECT_EQ(all.value("readers").toInt(), 3);
  EXPECT_EQ(all.value("readers_passed").toInt(), 3);

  // Nothing was made at the missing path. The reader that does open still runs its two rounds and
  // passes, yet the exit status is 3 for the one that did not.
  const TRun unopened = RunProbe({"check", "--device", a.Device, "--device", missing, "--repeat", "2"});
  EXPECT_TRUE(unopened.ExitedWith(3)) << unopened.Show();
  EXPECT_NE(unopened.Out.find(missing + ": the port could not be opened"), std::string::npos) << unopened.Show();
  EXPECT_NE(unopened.Out.find(a.Device + ": passed, 2 rounds"), std::string::npos) << unopened.Show();
  EXPECT_NE(unopened.Out.find("1 of 2 readers passed"), std::string::npos) << unopened.Show();
}

TEST(Soak, EightReadersThroughOneSer2netOneKilledAndStartedAgainMidRun) {
  if (::access(testsupport::TSer2net::Program(), X_OK) != 0) GTEST_SKIP() << "no ser2net";
  testsupport::TTempDir temp;
  constexpr int Readers = 8, Killed = 3;
  std::vector<std::string> links;
  std::vector<std::unique_ptr<TReader>> readers;
  for (int i = 0; i < Readers; ++i) {
    // Each reader gets a fixed path through --link, so a cardsim started again later is found
    // where ser2net was told to look.
    links.push_back(temp / ("reader" + std::to_string(i)));
    readers.push_back(std::make_unique<TReader>(std::vector<std::string>{"--link", links.back()}));
  }
  // The TReader constructor waits for cardsim's first line, so the readers have been started
  // before ser2net is given their links.
  testsupport::TSer2net server(links);
  std::vector<std::string> args{"check", "--for", "7s", "--json", "--expect", "3"};
  for (int i = 0; i < Readers; ++i) args.insert(args.end(), {"--device", server.Url(i)});
  TProbe probe(args);

  const std::string killedUrl = server.Url(Killed);
  std::vector<std::string> lines;
  int killedRounds = 0;
  bool restarted = false, sawLost = false;
  // Reads the records while the run goes on, so that the kill and the restart follow what
  // cardprobe has reported and not a guess at its timing.
  while (auto line = probe.ReadLine(Deadline)) {
    lines.push_back(*line);
    const QJsonObject o = Json(*line);
    // Only rounds of the reader to be killed drive the steps below. Other readers' rounds and the
    // summaries are just kept in lines.
    if (Text(o.value("device")) != killedUrl || o.value("summary").toBool()) continue;
    ++killedRounds;
    // Destroying the TReader sends SIGTERM and waits for cardsim to end, so the reader is gone
    // before the next record is read.
    if (killedRounds == 2) readers[Killed].reset();  // killed mid-run
    if (!sawLost && Text(o.value("verdict")) == "lost line") sawLost = true;
    // The restart waits for a "lost line" verdict, which proves that cardprobe noticed the loss;
    // restarted keeps it from happening twice.
    if (sawLost && !restarted) {
      std::this_thread::sleep_for(500ms);  // gone for a while
      readers[Killed] = std::make_unique<TReader>(std::vector<std::string>{"--link", links[Killed]});
      restarted = true;
    }
  }
  // The loop has already taken the records from standard output, so they are parsed from lines;
  // run serves for the status and the error text.
  TRun run = Collect(probe);
  EXPECT_TRUE(run.ExitedWith(1)) << run.Show();
  EXPECT_TRUE(restarted) << run.Show();
  const TRecords got = RecordsOf(lines);
  for (int i = 0; i < Readers; ++i) {
    SCOPED_TRACE(server.Url(i));
    ASSERT_TRUE(got.Summaries.count(server.Url(i))) << run.Err;
    const QJsonObject& s = got.Summaries.at(server.Url(i));
    const auto& rounds = got.Rounds.at(server.Url(i));
    EXPECT_LT(rounds.back().value("t_ms").toDouble(), 7000) << "no round starts after the run's time";
    // Losing one reader must not touch the other seven behind the same ser2net: they pass without
    // a single failed round.
    if (i != Killed) {
      EXPECT_TRUE(s.value("passed").toBool());
      EXPECT_EQ(s.value("rounds_passed").toInt(), s.value("rounds").toInt());
      EXPECT_GE(s.value("rounds").toInt(), 5);
      continue;
    }
    EXPECT_FALSE(s.value("passed").toBool());
    const QJsonObject failures = s.value("failures").toObject();
    EXPECT_GE(failures.value("lost_line").toInt(), 1);
    // Rounds that did not pass must equal the lost lines, so a verdict such as "no reply" during
    // the outage would break this.
    EXPECT_EQ(failures.value("lost_line").toInt(), s.value("rounds").toInt() - s.value("rounds_passed").toInt())
        << "its failures are lost lines only";
    EXPECT_GE(s.value("reopens").toInt(), 1);
    // The reader stays away for at least the 500 ms slept above after the loss was reported; 400
    // leaves some room.
    EXPECT_GT(s.value("no_line_ms").toDouble(), 400);
    // The last round has to pass, which shows that the port was opened again within the 7 s and
    // the reader answered.
    EXPECT_EQ(Text(rounds.back().value("verdict")), "pass") << "back after the restart";
  }
  const QJsonObject& all = got.Summaries.at("");
  EXPECT_EQ(all.value("readers").toInt(), Readers);
  EXPECT_EQ(all.value("readers_passed").toInt(), Readers - 1);
}

}  // namespace
