// --json: every line is a JSON object that reads back to the bytes, for any
// byte values; the summary comes last. Also how soon a check returns.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "FdIo.h"
#include "Probe.h"
#include "PtyPair.h"
#include "TempDir.h"

namespace {

using namespace headlesstest;

std::vector<QJsonObject> Objects(const TRun& run) {
  std::vector<QJsonObject> objects;
  for (const std::string& line : run.Lines) {
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << " in " << line;
    EXPECT_TRUE(doc.isObject()) << line;
    objects.push_back(doc.object());
  }
  return objects;
}

// A text field holds one character per byte.
std::vector<unsigned char> BytesOf(const QJsonValue& text) {
  std::vector<unsigned char> bytes;
  for (QChar c : text.toString()) {
    EXPECT_LE(c.unicode(), 0xFF);
    bytes.push_back(static_cast<unsigned char>(c.unicode()));
  }
  return bytes;
}

std::vector<unsigned char> AllBytes() {
  std::vector<unsigned char> all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<unsigned char>(b));
  return all;
}

void ExpectEvent(const QJsonObject& event, const char* dir, const std::vector<unsigned char>& bytes,
                 const std::string& hex) {
  EXPECT_EQ(event.value("dir").toString().toStdString(), dir);
  EXPECT_TRUE(event.value("t_ms").isDouble());
  EXPECT_EQ(event.value("hex").toString().toStdString(), hex);
  EXPECT_EQ(BytesOf(event.value("text")), bytes);
}

TEST(Json, EveryByteValueReceivedReadsBack) {
  TReader reader({"--raw", HexRange(0, 255)});
  TRun run = RunProbe({"check", "--json", "--device", reader.Device});
  ASSERT_TRUE(run.ExitedWith(1)) << run.Show();  // a reply, but no status
  auto objects = Objects(run);
  ASSERT_EQ(objects.size(), 3u) << run.Show();
  ExpectEvent(objects[0], ">", {0x02, 0x2D, 0x03}, "02 2D 03");
  ExpectEvent(objects[1], "<", AllBytes(), HexRange(0, 255));

  const QJsonObject& summary = objects[2];
  EXPECT_TRUE(summary.value("status").isNull());
  EXPECT_GT(summary.value("rtt_ms").toDouble(), 0);
  EXPECT_EQ(summary.value("bytes").toInt(), 256);
  EXPECT_EQ(summary.value("device").toString().toStdString(), reader.Device);
  EXPECT_TRUE(summary.value("error").isNull());
}

// A user whose locale writes 270,9 still gets numbers that JSON and
// scripts read: a locale with a decimal comma, made for the test.
TEST(Json, NumbersKeepTheirPointInAnyLocale) {
  testsupport::TTempDir dir;
  ASSERT_FALSE(dir.Path.empty());
  const std::string locale = dir / "de_DE.UTF-8";
  int made = std::system(("localedef -i de_DE -f UTF-8 " + locale + " >/dev/null 2>&1").c_str());
  if (!std::filesystem::exists(locale + "/LC_NUMERIC"))
    GTEST_SKIP() << "no locale with a decimal comma can be made here (localedef: " << made << ")";
  const std::vector<testsupport::TEnvChange> comma{{"LOCPATH", dir.Path.string()}, {"LC_ALL", "de_DE.UTF-8"}};
  TReader reader;

  TRun json = RunProbe({"check", "--json", "--device", reader.Device}, comma);
  ASSERT_TRUE(json.ExitedWith(0)) << json.Show();
  auto objects = Objects(json);
  ASSERT_EQ(objects.size(), 3u) << json.Show();
  EXPECT_GT(objects[1].value("t_ms").toDouble(), 0);
  EXPECT_GT(objects[2].value("rtt_ms").toDouble(), 0);

  TRun human = RunProbe({"check", "--device", reader.Device}, comma);
  ASSERT_TRUE(human.ExitedWith(0)) << human.Show();
  ASSERT_FALSE(human.Lines.empty());
  EXPECT_TRUE(std::regex_match(human.Lines.back(), std::regex("status 3 after [0-9]+\\.[0-9] ms"))) << human.Show();
  EXPECT_TRUE(ParseHumanEvent(human.Lines[0])) << human.Show();
}

// The test is the reader here: it sees every byte arrive, then answers.
TEST(Json, EveryByteValueSentReadsBackAndGoesOut) {
  testsupport::TPtyPair pty;
  TProbe probe({"send", HexRange(0, 255), "--json", "--timeout", "20000", "--device", pty.SlavePath()});
  EXPECT_EQ(pty.ReadExactly(256, Deadline), AllBytes());
  const unsigned char status = 0x1E;
  pty.Write(&status, 1);
  TRun run = Collect(probe);
  ASSERT_TRUE(run.ExitedWith(0)) << run.Show();
  auto objects = Objects(run);
  ASSERT_EQ(objects.size(), 3u) << run.Show();
  ExpectEvent(objects[0], ">", AllBytes(), HexRange(0, 255));
  ExpectEvent(objects[1], "<", {0x1E}, "1E");
  EXPECT_EQ(objects[2].value("status").toInt(-1), 0);
  EXPECT_EQ(objects[2].value("bytes").toInt(), 1);
}

// The reply settles the command: it ends once the block is in (the reader's
// delay, then the 250 ms that close a block, and a little), not after the
// timeout, which here is longer than the test waits.
TEST(Json, CheckReturnsOnTheReplyNotAfterTheTimeout) {
  constexpr int ReaderDelayMs = 50;
  TReader reader({"--status", "21", "--delay", std::to_string(ReaderDelayMs)});
  TProbe probe({"check", "--json", "--timeout", "600000", "--device", reader.Device});
  TRun run = Collect(probe);
  ASSERT_TRUE(run.Status) << "still waiting: the reply did not end the command";
  ASSERT_TRUE(run.ExitedWith(0)) << run.Show();
  auto objects = Objects(run);
  ASSERT_EQ(objects.size(), 3u) << run.Show();
  const QJsonObject& summary = objects.back();
  EXPECT_EQ(summary.value("status").toInt(-1), 3);
  EXPECT_EQ(summary.value("bytes").toInt(), 1);
  const double rtt = summary.value("rtt_ms").toDouble();
  EXPECT_GE(rtt, ReaderDelayMs);
  EXPECT_LE(rtt, ReaderDelayMs + 250 + 100) << run.Show();
  EXPECT_NEAR(rtt, objects[1].value("t_ms").toDouble() - objects[0].value("t_ms").toDouble(), 0.11);
}

TEST(Json, ASilentReaderGivesANullStatus) {
  TReader reader({"--silent"});
  TRun run = RunProbe({"read", "--json", "--timeout", "300", "--device", reader.Device});
  ASSERT_TRUE(run.ExitedWith(1)) << run.Show();
  auto objects = Objects(run);
  ASSERT_EQ(objects.size(), 2u) << run.Show();
  EXPECT_TRUE(objects[1].value("status").isNull());
  EXPECT_TRUE(objects[1].value("rtt_ms").isNull());
  EXPECT_EQ(objects[1].value("bytes").toInt(-1), 0);
  EXPECT_EQ(objects[1].value("verdict").toString().toStdString(), "no reply within 300 ms");
}

}  // namespace
