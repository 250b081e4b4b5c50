// A device's name is bytes, as the kernel has it. Shown, it is UTF-8 text
// that gives the bytes back: what is not UTF-8 text, a control character
// and a backslash are \xNN; the list says its device names that way.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <random>
#include <string>

#include "DeviceText.h"
#include "PortList.h"

using namespace ports;

namespace {

TEST(DeviceText, TextStaysWhatIsNotTextIsEscapedAndTheBytesComeBack) {
  struct TCase {
    std::string Name, Shown;
  };
  const TCase cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/tmp/caf\xC3\xA9", "/tmp/caf\xC3\xA9"},               // UTF-8 stays as it is
      {"/tmp/caf\xE9", "/tmp/caf\\xe9"},                       // Latin-1: not UTF-8
      {"a\\xe9", "a\\x5cxe9"},                                 // a backslash is escaped, so no two names look alike
      {"tab\there\nnl\x7F", "tab\\x09here\\x0anl\\x7f"},       // control characters, DEL
      {"c1 \xC2\x85 end", "c1 \\xc2\\x85 end"},                // C1 (NEL), valid UTF-8 but a line break to some
      {"ls \xE2\x80\xA8 ps \xE2\x80\xA9", "ls \\xe2\\x80\\xa8 ps \\xe2\\x80\\xa9"},  // line and paragraph separators
      {"cut \xE2\x82", "cut \\xe2\\x82"},                      // a sequence cut short
      {"over \xC0\xAF", "over \\xc0\\xaf"},                    // overlong
      {"sur \xED\xA0\x80", "sur \\xed\\xa0\\x80"},             // a surrogate
      {"big \xF4\x90\x80\x80", "big \\xf4\\x90\\x80\\x80"},    // above U+10FFFF
      {"emoji \xF0\x9F\x98\x80", "emoji \xF0\x9F\x98\x80"},
      {"quote \"q\"", "quote \"q\""},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Shown);
    EXPECT_EQ(DeviceText(c.Name), c.Shown);
    EXPECT_EQ(DeviceBytes(DeviceText(c.Name)), c.Name);
    // Valid UTF-8 whatever the name: it reads back through a decoder as is.
    const QByteArray shown = QByteArray::fromStdString(DeviceText(c.Name));
    EXPECT_EQ(QString::fromUtf8(shown).toUtf8(), shown);
  }
}

TEST(DeviceText, AnyBytesComeBackAndTheJsonStringReadsAsTheText) {
  std::mt19937 random(32);
  for (int i = 0; i < 2000; ++i) {
    std::string name(static_cast<std::size_t>(random() % 24), '\0');
    for (char& b : name) b = static_cast<char>(random() % 256);
    ASSERT_EQ(DeviceBytes(DeviceText(name)), name) << DeviceText(name);
    const std::string json = DeviceJson(name);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString("[" + json + "]"), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
    ASSERT_EQ(doc.array().at(0).toString().toStdString(), DeviceText(name)) << json;
  }
}

// Typed into the window's box: \xNN is a byte, anything else is as typed.
TEST(DeviceText, TypedTextGivesTheBytesItSpells) {
  EXPECT_EQ(DeviceBytes("/tmp/caf\\xe9"), "/tmp/caf\xE9");
  EXPECT_EQ(DeviceBytes("/tmp/caf\\xE9"), "/tmp/caf\xE9");
  EXPECT_EQ(DeviceBytes("/tmp/caf\xC3\xA9"), "/tmp/caf\xC3\xA9");
  EXPECT_EQ(DeviceBytes("a\\b\\x"), "a\\b\\x");
  EXPECT_EQ(DeviceBytes("a\\x4"), "a\\x4");
  EXPECT_EQ(DeviceBytes("a\\xzz"), "a\\xzz");
  EXPECT_EQ(DeviceBytes("\\x5c\\x5c"), "\\\\");
}

// The list names devices by the same rule; what a device calls itself is
// not a name to open and keeps its own (U+FFFD).
TEST(DeviceText, TheListShowsItsDeviceNamesThisWay) {
  TPort port;
  port.Name = "ttyUSB7";
  port.Path = "/dev/ttyUSB7";
  port.ById = {"/dev/serial/by-id/usb-caf\xE9-if00", "/dev/serial/by-id/usb-caf\xC3\xA9-if00"};
  port.ByPath = {"/dev/serial/by-path/pci-\x01"};
  const std::string text = PortText(port);
  EXPECT_NE(text.find("\n    /dev/serial/by-id/usb-caf\\xe9-if00\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    /dev/serial/by-id/usb-caf\xC3\xA9-if00\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    /dev/serial/by-path/pci-\\x01\n"), std::string::npos) << text;

  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(PortJson(port)), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << PortJson(port);
  const QJsonArray byId = doc.object().value("by_id").toArray();
  ASSERT_EQ(byId.size(), 2);
  EXPECT_EQ(byId.at(0).toString().toStdString(), "/dev/serial/by-id/usb-caf\\xe9-if00");
  EXPECT_EQ(byId.at(1).toString().toStdString(), "/dev/serial/by-id/usb-caf\xC3\xA9-if00");
  EXPECT_EQ(doc.object().value("by_path").toArray().at(0).toString().toStdString(), "/dev/serial/by-path/pci-\\x01");
}

}  // namespace
