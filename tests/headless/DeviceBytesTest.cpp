// A device's name is bytes: given as --device, in a --devices-from file or
// in PELCOMM_COMn, it reaches the open as it is, and every line that names
// it (JSON or text, standard output or error, check, monitor, several
// devices, a soak) shows it one way, as valid UTF-8: text as it is, what is
// not text as \xNN. File names are bytes too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Probe.h"
#include "TempDir.h"

namespace {

using namespace headlesstest;

// The tests reach virtual readers through symbolic links whose names hold the bytes in question,
// run the probe on those links and examine what it prints. Link gives the raw path handed to the
// probe, Shown the text that must come back, and most checks set one against the other. JSON
// output goes through Objects, which parses it line by line, and DeviceOf, which takes the name
// out. The fixture creates its readers before SetUp links to them, so each link has a device
// behind it when a test starts.
bool ValidUtf8(const std::string& s) {
  const QByteArray bytes = QByteArray::fromStdString(s);
  // Decoding replaces malformed bytes with U+FFFD, so they do not survive the round trip: a lone
  // E9 comes back as EF BF BD and the comparison fails.
  return QString::fromUtf8(bytes).toUtf8() == bytes;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every line of the output valid UTF-8 and, with --json, one object each.
std::vector<QJsonObject> Objects(const TRun& run) {
  std::vector<QJsonObject> objects;
  for (const std::string& line : run.Lines) {
    EXPECT_TRUE(ValidUtf8(line)) << line;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << " in " << line;
    // A line that does not parse adds an empty object, so the result still has one entry per line
    // and later size checks count lines.
    objects.push_back(doc.object());
  }
  return objects;
}

// A missing or non-string "device" gives an empty string, which matches no expected name. The
// result is UTF-8, so it compares byte for byte with Shown.
std::string DeviceOf(const QJsonObject& o) { return o.value("device").toString().toStdString(); }

struct TName {
  const char* What;
  std::string Leaf;   // the link's last part, as bytes
  std::string Shown;  // as every line shows it
};
// A lone E9 starts a UTF-8 sequence that never continues, so it is shown as the four characters
// \xe9, in lower-case hex. C3 A9 is a complete character and passes unchanged.
const TName Names[] = {
    {"not UTF-8 (Latin-1)", "caf\xE9", "caf\\xe9"},
    {"UTF-8", "caf\xC3\xA9", "caf\xC3\xA9"},
};

// A virtual reader for each name, reached through a link of that name.
class DeviceBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Temp.Path.empty());
    for (std::size_t i = 0; i < std::size(Names); ++i)
      ASSERT_EQ(::symlink(Readers[i].Device.c_str(), Link(i).c_str()), 0) << Link(i);
  }
  std::string Link(std::size_t i) const { return Temp / Names[i].Leaf; }
  // Only the last part has an escaped form here; the temporary directory's own path is expected to
  // appear as it is.
  std::string Shown(std::size_t i) const { return Temp.Path.string() + "/" + Names[i].Shown; }

  testsupport::TTempDir Temp;
  TReader Readers[std::size(Names)];
};

TEST_F(DeviceBytes, CheckOpensTheNameAsGivenWhereverItComesFrom) {
  for (std::size_t i = 0; i < std::size(Names); ++i) {
    SCOPED_TRACE(Names[i].What);
    struct TWay {
      const char* What;
      std::vector<std::string> Args;
      std::vector<testsupport::TEnvChange> Env;
    };
    // The second way names no device at all, so the probe falls back to COM1 and its variable. The
    // third names a port, and the variable turns that into the link.
    const TWay ways[] = {
        {"--device", {"check", "--json", "--device", Link(i)}, {}},
        {"PELCOMM_COM1", {"check", "--json"}, {{"PELCOMM_COM1", Link(i)}}},
        {"--device COM3, PELCOMM_COM3", {"check", "--json", "--device", "COM3"}, {{"PELCOMM_COM3", Link(i)}}},
    };
    for (const TWay& way : ways) {
      SCOPED_TRACE(way.What);
      const TRun run = RunProbe(way.Args, way.Env);
      ASSERT_TRUE(run.ExitedWith(0)) << run.Show();
      const auto objects = Objects(run);
      // The three objects are the bytes sent, the reply and the summary; the status and the name
      // are read from the last.
      ASSERT_EQ(objects.size(), 3u) << run.Show();
      EXPECT_EQ(objects.back().value("status").toInt(), 3) << run.Show();
      EXPECT_EQ(DeviceOf(objects.back()), Shown(i)) << run.Show();
    }
  }
}

TEST_F(DeviceBytes, AMissingNameIsSaidAsGiven) {
  for (const TName& n : Names) {
    SCOPED_TRACE(n.What);
    // The prefix makes a name no link has, while keeping the bytes under test: no-caf plus E9 must
    // be shown as no-caf\xe9.
    const std::string missing = Temp / ("no-" + n.Leaf), shown = Temp.Path.string() + "/no-" + n.Shown;
    const TRun text = RunProbe({"check", "--device", missing});
    EXPECT_TRUE(text.ExitedWith(3)) << text.Show();
    EXPECT_TRUE(ValidUtf8(text.Err)) << text.Show();
    EXPECT_TRUE(Has(text.Err, "cardprobe: Error opening com port (" + shown + "): no such device")) << text.Show();

    const TRun json = RunProbe({"check", "--json", "--device", missing});
    EXPECT_TRUE(json.ExitedWith(3)) << json.Show();
    const auto objects = Objects(json);
    // The open fails before any exchange, so the error is the only object, and it still has to
    // carry the device.
    ASSERT_EQ(objects.size(), 1u) << json.Show();
    EXPECT_EQ(DeviceOf(objects[0]), shown);
  }
}

TEST_F(DeviceBytes, MonitorNamesItOnStandardErrorAndInItsSummary) {
  for (std::size_t i = 0; i < std::size(Names); ++i) {
    SCOPED_TRACE(Names[i].What);
    const TRun run = RunProbe({"monitor", "--json", "--for", "300", "--device", Link(i)});
    ASSERT_TRUE(run.ExitedWith(0)) << run.Show();
    EXPECT_TRUE(ValidUtf8(run.Err)) << run.Show();
    // The announcement goes to standard error, which leaves standard output to JSON objects that
    // can be parsed line by line.
    EXPECT_TRUE(Has(run.Err, "cardprobe: monitoring " + Shown(i) + " at 9600 8N1; ends after 300 ms")) << run.Show();
    const auto objects = Objects(run);
    ASSERT_FALSE(objects.empty()) << run.Show();
    EXPECT_EQ(DeviceOf(objects.back()), Shown(i)) << run.Show();
  }
}

// Both names at once, from --device and from a file that holds the bytes.
TEST_F(DeviceBytes, SeveralDevicesEachNamedOneWay) {
  const std::string list = Temp / "devices";
  // The temporary stream closes at the end of this statement, so the list is completely written
  // before the probe reads it. The second line also checks that a trailing comment does not become
  // part of the name.
  std::ofstream(list) << Link(0) << "\n" << Link(1) << "  # the UTF-8 one\n";
  const std::vector<std::string> given[] = {
      {"--device", Link(0), "--device", Link(1)},
      {"--devices-from", list},
  };
  for (const auto& devices : given) {
    SCOPED_TRACE(devices.front());
    std::vector<std::string> args{"check", "--json"};
    args.insert(args.end(), devices.begin(), devices.end());
    const TRun json = RunProbe(args);
    ASSERT_TRUE(json.ExitedWith(0)) << json.Show();
    const auto objects = Objects(json);
    ASSERT_EQ(objects.size(), 6u) << json.Show();  // sent, received, summary, each
    for (std::size_t i = 0; i < std::size(Names); ++i) {
      SCOPED_TRACE(Names[i].What);
      std::size_t lines = 0;
      // Lines are counted by name, not by position, so the two devices' lines may come in any
      // order. Each comparison adds 0 or 1.
      for (const QJsonObject& o : objects) lines += DeviceOf(o) == Shown(i);
      EXPECT_EQ(lines, 3u) << json.Show();
    }

    // This removes "--json", the second argument; it relies on the order in which args was filled
    // above.
    args.erase(args.begin() + 1);  // the same for people
    const TRun text = RunProbe(args);
    ASSERT_TRUE(text.ExitedWith(0)) << text.Show();
    for (const std::string& line : text.Lines) EXPECT_TRUE(ValidUtf8(line)) << line;
    for (std::size_t i = 0; i < std::size(Names); ++i) {
      SCOPED_TRACE(Names[i].What);
      // The name must begin a line, either the first or one after a line break, so a mention
      // further along a line does not count.
      EXPECT_TRUE(Has(text.Out, "\n" + Shown(i) + "  ") || text.Out.starts_with(Shown(i) + "  ")) << text.Show();
      EXPECT_TRUE(Has(text.Out, Shown(i) + ": status 3 after ")) << text.Show();
    }
  }
}

TEST_F(DeviceBytes, ASoakNamesItInEveryRoundAndSummary) {
  // The report's own name holds a raw E9 too, so the run tests an output path as well as the
  // device names.
  const std::string report = Temp / "report-\xE9.xml";
  const TRun json = RunProbe({"check", "--repeat", "2", "--json", "--junit", report, "--device", Link(0), "--device",
                              Link(1)});
  ASSERT_TRUE(json.ExitedWith(0)) << json.Show();
  EXPECT_TRUE(ValidUtf8(json.Err)) << json.Show();
  const auto objects = Objects(json);
  for (std::size_t i = 0; i < std::size(Names); ++i) {
    SCOPED_TRACE(Names[i].What);
    std::size_t rounds = 0, summaries = 0;
    for (const QJsonObject& o : objects) {
      if (DeviceOf(o) != Shown(i)) continue;
      // An object without "summary" reads as false and counts as a round. Two repeats therefore
      // give two rounds and one summary for each device.
      if (o.value("summary").toBool())
        ++summaries;
      else
        ++rounds;
    }
    EXPECT_EQ(rounds, 2u) << json.Show();
    EXPECT_EQ(summaries, 1u) << json.Show();
  }
  // The report is where it was named, and names the devices the same way.
  std::ifstream in(report);
  ASSERT_TRUE(in) << report;
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(ValidUtf8(xml));
  // The backslash needs no escaping in XML, so the attribute holds the same text as the other
  // outputs.
  for (std::size_t i = 0; i < std::size(Names); ++i) EXPECT_TRUE(Has(xml, "name=\"" + Shown(i) + "\"")) << xml;

  const TRun text = RunProbe({"check", "--repeat", "2", "--device", Link(0), "--device", Link(1)});
  ASSERT_TRUE(text.ExitedWith(0)) << text.Show();
  for (const std::string& line : text.Lines) EXPECT_TRUE(ValidUtf8(line)) << line;
  for (std::size_t i = 0; i < std::size(Names); ++i)
    EXPECT_TRUE(Has(text.Out, Shown(i) + ": passed, 2 rounds, 2 passed")) << text.Show();
}

// A transcript's name is bytes as well: made where it was named.
TEST_F(DeviceBytes, ATranscriptGoesWhereItsNameSays) {
  const std::string transcript = Temp / "log-\xE9.jsonl";
  const TRun run = RunProbe({"check", "--device", Link(0), "--transcript", transcript});
  ASSERT_TRUE(run.ExitedWith(0)) << run.Show();
  EXPECT_TRUE(std::filesystem::is_regular_file(transcript));
  std::ifstream in(transcript);
  std::string first;
  ASSERT_TRUE(std::getline(in, first));
  // The first entry is the check command as sent. The transcript is in JSON although the run
  // itself was not given --json.
  EXPECT_TRUE(Has(first, "\"hex\":\"02 2D 03\"")) << first;

  // The parent folder does not exist, so the transcript cannot be created. The device is a working
  // one, which leaves the transcript as the reason for exit status 2; a device that cannot be
  // opened gives 3.
  const std::string nowhere = Temp / "no-folder-\xE9/log";
  const TRun refused = RunProbe({"check", "--device", Link(0), "--transcript", nowhere});
  EXPECT_TRUE(refused.ExitedWith(2)) << refused.Show();
  EXPECT_TRUE(ValidUtf8(refused.Err)) << refused.Show();
  EXPECT_TRUE(Has(refused.Err, "cardprobe: transcript " + Temp.Path.string() + "/no-folder-\\xe9/log: "))
      << refused.Show();
}

}  // namespace
