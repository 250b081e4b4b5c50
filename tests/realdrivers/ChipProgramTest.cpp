// The program on the chip gadgets: `cardprobe list` against the guest's
// sysfs, with the drivers that keep line errors from it named; what
// cardprobe and the window's status line say of a rate a chip runs
// otherwise, and of a line whose driver reports no line errors.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <QComboBox>
#include <QPushButton>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Gadget.h"
#include "GuestLine.h"
#include "window/MainWindow.h"
#include "GuestProgram.h"
#include "window/Unit1.h"

using namespace guest;
using namespace std::chrono_literals;

namespace {

// The lines of the plain list from a device's own line to the next device's.
std::string EntryFor(const std::string& out, const std::string& device) {
  std::istringstream lines(out);
  std::string entry;
  bool in = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("/dev/", 0) == 0) in = line.rfind(device + "  ", 0) == 0;
    if (in) entry += line + "\n";
  }
  return entry;
}

std::string FirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// What sysfs says of a USB serial node: the driver, and from the USB device
// above its interface the ids and serial number.
struct TSysfs {
  std::string Driver, Vid, Pid, Serial, Interface, Location;
};

TSysfs SysfsOf(const std::string& node) {
  namespace fs = std::filesystem;
  std::error_code e;
  const fs::path device = fs::canonical("/sys/class/tty/" + fs::path(node).filename().string() + "/device", e);
  TSysfs s;
  s.Driver = fs::read_symlink(device / "driver", e).filename().string();
  const fs::path interface = device.parent_path(), usb = interface.parent_path();
  s.Vid = FirstLine(usb / "idVendor");
  s.Pid = FirstLine(usb / "idProduct");
  s.Serial = FirstLine(usb / "serial");
  s.Interface = std::to_string(std::stoi("0" + FirstLine(interface / "bInterfaceNumber")));
  s.Location = usb.filename().string();  // bus-port, as the kernel names the device
  return s;
}

struct TListed {
  const TDriver& (*Gadget)();
  const char* Driver, *Vid, *Pid, *Serial;
  const char* LineErrors;  // the note, or nullptr
};

const char* const Ch341Note =
    "the ch341 driver reports no line errors: a parity or framing error, an overrun or a break arrives as plain data";
const char* const Pl2303Note = "the pl2303 driver cannot tell a parity error from a framing error and reports no overruns";

TEST(ChipProgram, TheListShowsEachChipAsSysfsHasItAndWhereItsDriverHidesLineErrors) {
  ASSERT_TRUE(InGuest()) << "these cases run only inside the real-driver guest";
  const TRun json = Cardprobe({"list", "--json"}), plain = Cardprobe({"list"});
  ASSERT_TRUE(testsupport::ExitedWith(json.Status, 0)) << json.Out << json.Err;
  ASSERT_TRUE(testsupport::ExitedWith(plain.Status, 0)) << plain.Out << plain.Err;
  for (const TListed& c : {TListed{GadgetPl2303, "pl2303", "067b", "2303", "HFPL2303001", Pl2303Note},
                           TListed{GadgetCh341, "ch341-uart", "1a86", "7523", "HFCH341001", Ch341Note},
                           TListed{GadgetCp2102, "cp210x", "10c4", "ea60", "HFCP2102001", nullptr}}) {
    const std::string node = c.Gadget().Device;
    SCOPED_TRACE(node);
    ASSERT_FALSE(node.empty()) << "no chip gadgets: these cases run under with-gadgets";
    const TSysfs sys = SysfsOf(node);
    EXPECT_EQ(sys.Driver, c.Driver);
    EXPECT_EQ(sys.Vid + ":" + sys.Pid + " " + sys.Serial, std::string(c.Vid) + ":" + c.Pid + " " + c.Serial);
    const std::string line = LineFor(json.Out, node);
    for (const std::string& part :
         {"\"driver\":\"" + sys.Driver + "\"", "\"vid\":\"" + sys.Vid + "\",\"pid\":\"" + sys.Pid + "\"",
          "\"serial\":\"" + sys.Serial + "\"", "\"interface\":" + sys.Interface,
          "\"location\":\"" + sys.Location + "\"",
          "\"line_errors_note\":" + (c.LineErrors ? "\"" + std::string(c.LineErrors) + "\"" : std::string("null"))})
      EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    const std::string entry = EntryFor(plain.Out, node);
    EXPECT_NE(entry.find("[" + sys.Driver + ", usb " + sys.Vid + ":" + sys.Pid + " at " + sys.Location + " interface " +
                         sys.Interface + "]"),
              std::string::npos)
        << entry;
    if (c.LineErrors)
      EXPECT_NE(entry.find(std::string("    line errors: ") + c.LineErrors + "\n"), std::string::npos) << entry;
    else
      EXPECT_EQ(entry.find("line errors:"), std::string::npos) << entry;
    std::printf("cardprobe list: %s", entry.c_str());
  }
}

// The CH340's tty reads back the rate asked while the chip runs its own;
// the CP2102's and the PL2303's read back the rate they make. cardprobe
// says how the line runs, in one line.
TEST(ChipProgram, CardprobeSaysWhatTheChipRunsAt) {
  ASSERT_TRUE(InGuest()) << "these cases run only inside the real-driver guest";
  struct TCase {
    const TDriver& (*Gadget)();
    const char* Said;
    const char* Monitoring;
  };
  for (const TCase& c :
       {TCase{GadgetCh341, "1234567 bit/s runs at about 1200000 bit/s: the nearest rate a CH341 chip makes",
              "at about 1200000 8N1;"},
        TCase{GadgetCp2102,
              "the line runs 1000000 8N1, not the 1234567 8N1 asked: the device kept 1000000 bits per second; a CP210x "
              "chip makes only the rates of its own table, up to its top rate",
              "at about 1000000 8N1;"},
        TCase{GadgetPl2303,
              "the line runs 1234726 8N1, not the 1234567 8N1 asked: the device kept 1234726 bits per second",
              "at 1234567 8N1;"}}) {
    const std::string node = c.Gadget().Device;
    SCOPED_TRACE(node);
    ASSERT_TRUE(TChip::Of(c.Gadget()).Idle());
    ASSERT_TRUE(QuietLine(node, ChipQuiet));
    testsupport::TProgram probe(CARDPROBE_PATH, {"monitor", "--device", node, "--baud", "1234567", "--for", "300"},
                                NoWindow);
    const std::optional<std::string> first = probe.ReadErrorLine(20s), second = probe.ReadErrorLine(20s);
    EXPECT_TRUE(testsupport::ExitedWith(probe.Wait(20s), 0));
    std::printf("cardprobe monitor --baud 1234567 on %s: %s / %s\n", node.c_str(), first.value_or("").c_str(),
                second.value_or("").c_str());
    EXPECT_EQ(first.value_or(""), "cardprobe: " + node + ": " + c.Said);
    EXPECT_EQ(second.value_or("").rfind("cardprobe: monitoring " + node + " " + c.Monitoring, 0), 0u)
        << second.value_or("");
  }
}

// The window's status line on the CH340: that no line error can come, and
// at an odd rate what the chip runs at as well; on the CP2102 the rate it
// read back, and why.
TEST(ChipProgram, TheStatusLineSaysWhatTheChipRunsAtAndThatNoLineErrorCanCome) {
  ASSERT_TRUE(InGuest()) << "these cases run only inside the real-driver guest";
  testsupport::TNoRealPorts noPorts;
  QApplication::setQuitOnLastWindowClosed(false);
  QTemporaryDir dir;  // the settings of this case only
  ASSERT_TRUE(dir.isValid());
  TMainWindow window(dir.filePath("cardprobe.ini"));
  for (const TDriver* chip : {&GadgetCh341(), &GadgetCp2102()}) {
    ASSERT_TRUE(TChip::Of(*chip).Idle());
    ASSERT_TRUE(QuietLine(chip->Device, ChipQuiet));
  }
  auto statusAt = [&](const TDriver& chip, const char* rate) {
    window.DeviceBox->setEditText(QString::fromStdString(chip.Device));
    window.RateBox->setEditText(rate);
    window.Form->Button1->click();
    EXPECT_TRUE(window.Form->PelComm321->IsOpen()) << chip.Device << " at " << rate;
    const QString status = window.Status->FullText();
    window.Form->Button3->click();
    return status.toStdString();
  };
  const std::string at9600 = statusAt(GadgetCh341(), "9600"), odd = statusAt(GadgetCh341(), "1234567"),
                    cp2102 = statusAt(GadgetCp2102(), "1234567");
  std::printf("the status line on %s: %s / %s\non %s: %s\n", GadgetCh341().Device.c_str(), at9600.c_str(),
              odd.c_str(), GadgetCp2102().Device.c_str(), cp2102.c_str());
  EXPECT_TRUE(at9600.ends_with(std::string(" — 9600 8N1 — open — ") + Ch341Note)) << at9600;
  EXPECT_TRUE(odd.ends_with(std::string(" — about 1200000 8N1 — open, but 1234567 bit/s runs at about 1200000 bit/s: "
                                        "the nearest rate a CH341 chip makes — ") +
                            Ch341Note))
      << odd;
  EXPECT_TRUE(cp2102.ends_with(" — about 1000000 8N1 — open, but the line runs 1000000 8N1, not the 1234567 8N1 "
                               "asked: the device kept 1000000 bits per second; a CP210x chip makes only the rates "
                               "of its own table, up to its top rate"))
      << cp2102;
}

}  // namespace
