// The serial devices as sysfs shows them, from a fixture tree laid out as
// the kernel does: what each is, its stable names, who holds it, whether a
// user may open it, and the usb: selectors that pick one.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <string>
#include <vector>

#include "Await.h"
#include "Program.h"
#include "PtyPair.h"
#include "LineRate.h"
#include "PortList.h"
#include "Selector.h"

using namespace ports;
using namespace std::chrono_literals;

namespace {

// Given as the root to ListPorts and FindPort, so the results come from the fixture and not from
// the machine running the tests.
const TRoot Fixture{PORTS_FIXTURE};

std::vector<std::string> Names(const std::vector<TPort>& list) {
  std::vector<std::string> names;
  for (const TPort& p : list) names.push_back(p.Name);
  return names;
}

// The result refers into the caller's list, which must outlive it. A missing name fails the test
// without stopping it, and the static empty port gives the caller something valid to read until
// then.
const TPort& Named(const std::vector<TPort>& list, const std::string& name) {
  static const TPort none;
  for (const TPort& p : list)
    if (p.Name == name) return p;
  ADD_FAILURE() << name << " is not listed";
  return none;
}

}  // namespace

// In natural order: ttyUSB3 before ttyUSB10, as a person counts them.
TEST(PortList, EverySerialDeviceAndNoUartlessLegacySlotNorVirtualTerminal) {
  const std::vector<TPort> list = ListPorts(Fixture);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"rfcomm0", "ttyACM0", "ttyGS0", "ttyS0", "ttyS1", "ttyS4", "ttyS5",
                                                   "ttyUSB0", "ttyUSB1", "ttyUSB3", "ttyUSB10"}));
}

TEST(PortList, NaturalOrderCountsDigitRunsAsNumbers) {
  struct TCase {
    const char* Less;
    const char* More;
  };
  const TCase cases[] = {
      {"ttyUSB2", "ttyUSB10"}, {"ttyS4", "ttyS10"},   {"ttyACM9", "ttyUSB0"}, {"ttyUSB1", "ttyUSB01"},
      {"ttyS", "ttyS0"},       {"ttyS1a", "ttyS1b"},  {"ttyS2x9", "ttyS2x10"}, {"ttyS09", "ttyS10"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Less) + " < " + c.More);
    EXPECT_TRUE(NaturalLess(c.Less, c.More));
    EXPECT_FALSE(NaturalLess(c.More, c.Less));
  }
  EXPECT_FALSE(NaturalLess("ttyUSB7", "ttyUSB7"));
}

TEST(PortList, WhatIsBehindEachDevice) {
  const std::vector<TPort> list = ListPorts(Fixture);
  struct TCase {
    const char* Name;
    const char* Driver;
    const char* Uart;
    const char* Vid;  // "" for none
    const char* Pid;
    const char* Serial;
    int Interface;
    const char* Location;
    const char* Description;
  };
  const TCase cases[] = {
      {"ttyS1", "serial", "16550A", "", "", "", -1, "", "16550A UART"},
      // A newer kernel's port and controller devices are looked through.
      {"ttyS4", "serial", "16550A", "", "", "", -1, "", "16550A UART"},
      {"ttyS5", "serial", "16550A", "", "", "", -1, "", "16550A UART"},
      {"ttyUSB0", "ftdi_sio", "", "0403", "6001", "A10K3XJZ", 0, "3-1", "FTDI FT232R USB UART, serial A10K3XJZ"},
      {"ttyUSB1", "ftdi_sio", "", "0403", "6001", "", 0, "3-3", "FTDI FT232R USB UART"},
      // Behind a hub: the hub's port is part of the location.
      {"ttyUSB3", "ch341", "", "1a86", "7523", "", 0, "3-5.1", "QinHeng Electronics USB Serial"},
      {"ttyUSB10", "pl2303", "", "067b", "2303", "", 0, "3-5.2", "Prolific Technology Inc. USB-Serial Controller"},
      {"ttyACM0", "cdc_acm", "", "1d6b", "0104", "0123456789", 2, "3-2",
       "Linux Foundation Gadget Serial, serial 0123456789"},
      // Kept though no device is behind them.
      {"rfcomm0", "rfcomm", "", "", "", "", -1, "", "Bluetooth RFCOMM to 00:1a:7d:da:71:13, channel 1"},
      {"ttyGS0", "g_serial", "", "", "", "", -1, "", "USB gadget serial (this machine is the USB device)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TPort& p = Named(list, c.Name);
    EXPECT_EQ(p.Path, std::string("/dev/") + c.Name);
    EXPECT_EQ(p.Driver, c.Driver);
    // One lookup: the rate note asks the same question of the same tree.
    EXPECT_EQ(TtyDriver(c.Name, Fixture.Sys()), c.Driver);
    EXPECT_EQ(DriverOf(Fixture.Dev() + "/" + c.Name, Fixture.Sys()), c.Driver);
    EXPECT_EQ(p.Uart, c.Uart);
    EXPECT_EQ(Description(p), c.Description);
    ASSERT_EQ(p.Usb.has_value(), *c.Vid != 0);
    if (!p.Usb) continue;
    EXPECT_FALSE(p.Pci) << "a USB adapter's PCI host is not the port's";
    EXPECT_EQ(p.Usb->VendorId, c.Vid);
    EXPECT_EQ(p.Usb->ProductId, c.Pid);
    EXPECT_EQ(p.Usb->Serial, c.Serial);
    EXPECT_EQ(p.Usb->Interface, c.Interface);
    EXPECT_EQ(p.Usb->Location, c.Location);
  }
  // A UART on PCI: its function's ids and address.
  const TPort& pci = Named(list, "ttyS5");
  ASSERT_TRUE(pci.Pci);
  EXPECT_EQ(pci.Pci->VendorId, "8086");
  EXPECT_EQ(pci.Pci->DeviceId, "8c3d");
  EXPECT_EQ(pci.Pci->Slot, "0000:00:16.3");
  EXPECT_FALSE(Named(list, "ttyS1").Pci);
}

// Only what /proc/consoles names is the console: ttyS0 here. tty0 is
// named too, but is a virtual terminal, not listed.
TEST(PortList, TheSystemConsoleIsMarked) {
  const std::vector<TPort> list = ListPorts(Fixture);
  for (const TPort& p : list) {
    SCOPED_TRACE(p.Name);
    EXPECT_EQ(p.Console, p.Name == "ttyS0");
  }
  EXPECT_NE(PortJson(Named(list, "ttyS0")).find("\"console\":true"), std::string::npos);
  EXPECT_NE(PortJson(Named(list, "ttyS1")).find("\"console\":false"), std::string::npos);
}

// What cardprobe list prints, line by line.
TEST(PortList, TheTextForPeople) {
  const std::vector<TPort> list = ListPorts(Fixture);
  struct TCase {
    const char* Name;
    std::string Text;
  };
  const TCase cases[] = {
      {"ttyS0", "/dev/ttyS0  16550A UART  [serial]\n"
                "    the system console: the machine's own messages (and perhaps a login) are on it\n"},
      {"ttyS5", "/dev/ttyS5  16550A UART  [serial, pci 8086:8c3d at 0000:00:16.3]\n"},
      {"ttyUSB0", "/dev/ttyUSB0  FTDI FT232R USB UART, serial A10K3XJZ  [ftdi_sio, usb 0403:6001 at 3-1 interface 0]\n"
                  "    /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XJZ-if00-port0\n"
                  "    /dev/serial/by-path/pci-0000:00:03.0-usb-0:1:1.0-port0\n"
                  "    busy: held by minicom (pid 4242)\n"},
      {"rfcomm0", "/dev/rfcomm0  Bluetooth RFCOMM to 00:1a:7d:da:71:13, channel 1  [rfcomm]\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPort p = Named(list, c.Name);
    p.Access = {};  // the fixture's nodes are this user's own
    EXPECT_EQ(PortText(p), c.Text);
  }
}

TEST(PortList, StableNamesHoldersAndTheJsonObject) {
  const std::vector<TPort> list = ListPorts(Fixture);
  const TPort& ftdi = Named(list, "ttyUSB0");
  EXPECT_EQ(ftdi.ById, (std::vector<std::string>{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XJZ-if00-port0"}));
  EXPECT_EQ(ftdi.ByPath, (std::vector<std::string>{"/dev/serial/by-path/pci-0000:00:03.0-usb-0:1:1.0-port0"}));
  ASSERT_EQ(ftdi.Holders.size(), 1u);
  EXPECT_EQ(ftdi.Holders[0].Pid, 4242);
  EXPECT_EQ(ftdi.Holders[0].Command, "minicom");
  EXPECT_EQ(HeldText(ftdi.Holders), "held by minicom (pid 4242)");
  // Asked through a link, as a by-id name is, the holder is the device's.
  EXPECT_EQ(HeldText(HoldersOf(Fixture.Dev() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XJZ-if00-port0", Fixture)),
            "held by minicom (pid 4242)");
  EXPECT_TRUE(Named(list, "ttyS1").Holders.empty());
  EXPECT_TRUE(Named(list, "ttyS1").ById.empty());

  // A by-id name finds the device it links to.
  const auto found = FindPort(list, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XJZ-if00-port0", Fixture);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, "ttyUSB0");

  const std::string json = PortJson(ftdi);
  for (const char* part :
       {"\"device\":\"/dev/ttyUSB0\"", "\"driver\":\"ftdi_sio\"", "\"vid\":\"0403\"", "\"pid\":\"6001\"",
        "\"serial\":\"A10K3XJZ\"", "\"interface\":0", "\"location\":\"3-1\"", "\"pci\":null", "\"busy\":true", "\"command\":\"minicom\"", "\"uart\":null"})
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  EXPECT_NE(PortJson(Named(list, "ttyS1")).find("\"uart\":\"16550A\""), std::string::npos);
}

// A driver that keeps line errors from the program says so in the object;
// one that reports them all has null there.
TEST(PortList, TheJsonObjectSaysWhereTheDriverHidesLineErrors) {
  TPort port;
  port.Name = "ttyUSB5";
  port.Path = "/dev/ttyUSB5";
  port.Driver = "ch341-uart";
  EXPECT_NE(PortJson(port).find("\"line_errors_note\":\"the ch341 driver reports no line errors: "), std::string::npos)
      << PortJson(port);
  port.Driver = "ftdi_sio";
  EXPECT_NE(PortJson(port).find("\"line_errors_note\":null"), std::string::npos) << PortJson(port);
}

TEST(UsbSelector, NoneOneAndTwoMatches) {
  const std::vector<TPort> list = ListPorts(Fixture);
  struct TCase {
    const char* Selector;
    const char* Device;  // "" when not resolved
    // True for a selector the user must correct, malformed or matching two devices; a well-formed
    // one that matches nothing gives an error with this false.
    bool Usage;
    const char* ErrorPart;
  };
  // The ACM port's vendor is listed as 1d6b, so usb:1D6B:0104 shows that letter case is ignored.
  // 0403:6001 fits both ttyUSB0 and ttyUSB1, and adding the serial A10K3XJZ leaves only the first.
  const TCase cases[] = {
      {"usb:0403:6010", "", false, "no such device: no serial device matches usb:0403:6010"},
      {"usb:1D6B:0104", "/dev/ttyACM0", false, ""},
      {"usb:0403:6001:A10K3XJZ", "/dev/ttyUSB0", false, ""},
      {"usb:0403:6001:NOSUCH", "", false, "no such device"},
      {"usb:0403:6001", "", true, "usb:0403:6001 matches 2 devices"},
      {"usb:403:6001", "", true, "is not usb:VVVV:PPPP"},
      {"usb:0403:", "", true, "is not usb:VVVV:PPPP"},
      {"/dev/ttyUSB7", "/dev/ttyUSB7", false, ""},  // a path is the component's to open or refuse
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Selector);
    const TResolved r = ResolveOne(c.Selector, list);
    EXPECT_EQ(r.Device, c.Device);
    EXPECT_EQ(r.Usage, c.Usage);
    EXPECT_NE(r.Error.find(c.ErrorPart), std::string::npos) << r.Error;
  }
  // The two are listed, so the user can pick one.
  const TResolved two = ResolveOne("usb:0403:6001", list);
  EXPECT_NE(two.Error.find("/dev/ttyUSB0  FTDI FT232R USB UART, serial A10K3XJZ"), std::string::npos) << two.Error;
  EXPECT_NE(two.Error.find("/dev/ttyUSB1  FTDI FT232R USB UART"), std::string::npos) << two.Error;
}

// Another process holds a pseudo-terminal: seen from its descriptor and
// its lock, without this process opening the device.
TEST(Holders, AnotherProgramHoldingTheDeviceIsNamed) {
  testsupport::TPtyPair pty;
  EXPECT_TRUE(HoldersOf(pty.SlavePath()).empty());
  // flock opens and locks the device, then starts sleep, which inherits the descriptor, so two
  // processes hold it at the same time.
  testsupport::TProgram holder("/usr/bin/flock", {"-n", pty.SlavePath(), "/bin/sleep", "60"});
  std::vector<THolder> seen;
  // sleep shows up last, after flock has opened the device and forked, so once it is seen the same
  // scan should name flock too.
  ASSERT_TRUE(testsupport::Await([&] {
    seen = HoldersOf(pty.SlavePath());
    return std::any_of(seen.begin(), seen.end(), [](const THolder& h) { return h.Command == "sleep"; });
  }));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const THolder& h) { return h.Pid == holder.ProcessId(); }));
  EXPECT_NE(HeldText(seen).find("held by "), std::string::npos);
}

TEST(Access, WhoMayOpenADeviceAndWhatToDoWhenNot) {
  testsupport::TPtyPair pty;
  const std::string path = pty.SlavePath();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  const group* g = ::getgrgid(st.st_gid);
  ASSERT_NE(g, nullptr);
  const std::string name = g->gr_name;
  const unsigned other = st.st_uid + 4000;

  EXPECT_TRUE(AccessOf(path, {st.st_uid, st.st_gid + 1, {}, {}}).Allowed);      // its owner
  EXPECT_TRUE(AccessOf(path, {other, st.st_gid + 1, {st.st_gid}, {}}).Allowed);  // in its group
  EXPECT_TRUE(AccessOf(path, {0, 0, {}, {}}).Allowed);                           // root
  const TAccess outside = AccessOf(path, {other, st.st_gid + 1, {}, "alice"});
  EXPECT_FALSE(outside.Allowed);
  EXPECT_EQ(outside.Why, "add yourself to the " + name + " group (sudo adduser alice " + name + "), then log in again");
  // Unnamed: looked up, never a shell variable to expand.
  const TAccess looked = AccessOf(path, {other, st.st_gid + 1, {}, {}});
  EXPECT_EQ(looked.Why.find('$'), std::string::npos) << looked.Why;

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const TAccess ownerOnly = AccessOf(path, {other, st.st_gid + 1, {st.st_gid}, {}});
  EXPECT_FALSE(ownerOnly.Allowed);
  EXPECT_EQ(ownerOnly.Why, "only its owner may open it; ask your administrator for access");
  EXPECT_FALSE(AccessOf("/nonexistent/ttyUSB0", TUser::Current()).Allowed);
}

// No sysfs to read is no list, not an empty one; the fixture's is whole.
TEST(PortList, ATreeThatCannotBeReadIsAProblemNotAnEmptyList) {
  std::string problem = "left over";
  EXPECT_EQ(ListPorts(Fixture, &problem).size(), 11u);
  EXPECT_EQ(problem, "");
  const std::vector<TPort> none = ListPorts(TRoot{"/nonexistent"}, &problem);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(problem, "/nonexistent/sys/class/tty: No such file or directory");
}

// What a device calls itself is any bytes: a quote, a control character,
// text that is not UTF-8. The line stays one JSON object that reads back.
TEST(PortList, JsonOfOddNamesReadsBack) {
  struct TCase {
    std::string Manufacturer;
    QString ReadsAs;
  };
  const TCase cases[] = {
      {"ACME \"Serial\" \\ Co", QString::fromUtf8("ACME \"Serial\" \\ Co")},
      {"line\nbreak\ttab\x01", QString::fromUtf8("line\nbreak\ttab\x01")},
      {"Gr\xC3\xBC\xC3\x9F" "e", QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e")},
      {"Latin-1 \xE9t\xE9", QString::fromUtf8("Latin-1 \xEF\xBF\xBDt\xEF\xBF\xBD")},  // not UTF-8: U+FFFD
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Manufacturer);
    TPort port;
    port.Name = "ttyUSB7";
    port.Path = "/dev/ttyUSB7";
    port.Usb = TUsb{};
    port.Usb->Manufacturer = c.Manufacturer;
    port.Holders = {{4242, "mini\"com"}};
    const std::string line = PortJson(port);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_TRUE(line.starts_with(R"({"device":"/dev/ttyUSB7","name":"ttyUSB7",)")) << line;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << " in " << line;
    const QJsonObject usb = doc.object().value("usb").toObject();
    EXPECT_EQ(usb.value("manufacturer").toString(), c.ReadsAs);
    EXPECT_TRUE(usb.value("interface").isNull());
    EXPECT_EQ(doc.object().value("holders").toArray().at(0).toObject().value("command").toString(), "mini\"com");
    EXPECT_EQ(doc.object().value("holders").toArray().at(0).toObject().value("pid").toInt(), 4242);
  }
}
