// What a device name stands for, for every face: usb: selectors against
// the fixture's port list, COMn with and without its variable, paths and
// by-id names as they are, and the listed port behind a link.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "run/DeviceName.h"

namespace {

const ports::TRoot Fixture{PORTS_FIXTURE};

// PELCOMM_COMn as a table of the test's own: nothing here reads or
// changes the process's environment.
TNameResolver::TEnvironment Env(std::map<std::string, std::string> Vars) {
  return [Vars = std::move(Vars)](const char* name) -> const char* {
    const auto it = Vars.find(name);
    return it == Vars.end() ? nullptr : it->second.c_str();
  };
}

}  // namespace

TEST(DeviceName, EachKindOfName) {
  struct TCase {
    const char* Given;
    bool ComFallback;
    std::string Device, Error;
    bool Usage;
  };
  const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XJZ-if00-port0";
  const TCase cases[] = {
      {"COM1", true, "", "", false},
      {"COM1", false, "", "", false},  // PELCOMM_COM1 set
      {"COM2", true, "COM2", "", false},
      {"COM2", false, "COM2", "no device named", true},
      {"COM5", false, "COM5", "", false},  // no COM of the component's: a name like any other
      {"", true, "", "no device named", false},
      {"/tmp/reader", false, "/tmp/reader", "", false},
      {byId.c_str(), false, byId, "", false},
      {"rfc2217://reader:7000", false, "rfc2217://reader:7000", "", false},
      {"usb:0403:6001:A10K3XJZ", false, "/dev/ttyUSB0", "", false},
      {"usb:0403:6010", false, "", "no such device: no serial device matches usb:0403:6010", false},
      {"usb:0403:6001", false, "", "usb:0403:6001 matches 2 devices", true},
      {"usb:403:6001", false, "", "is not usb:VVVV:PPPP", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Given);
    TNameResolver resolver(Fixture, nullptr, Env({{"PELCOMM_COM1", "/tmp/reader"}}));
    const TDeviceName name = resolver.Resolve(c.Given, c.ComFallback);
    EXPECT_EQ(name.Given, c.Given);
    EXPECT_EQ(name.Device, c.Device);
    if (c.Error.empty())
      EXPECT_TRUE(name.Named()) << name.Error;
    else
      EXPECT_NE(name.Error.find(c.Error), std::string::npos) << name.Error;
    EXPECT_EQ(name.Usage, c.Usage);
  }
}

// A variable set but empty is the open's to refuse, as it always was.
TEST(DeviceName, AnEmptyVariableStillNamesTheCom) {
  TNameResolver resolver(Fixture, nullptr, Env({{"PELCOMM_COM1", ""}}));
  EXPECT_TRUE(resolver.Resolve("COM1", false).Named());
  TNameResolver unset(Fixture, nullptr, Env({}));
  const TDeviceName none = unset.Resolve("COM1", false);
  EXPECT_EQ(none.Error, "no device named");
  EXPECT_EQ(NoDeviceNamedText(none, false), "no device named: give --device DEVICE or set PELCOMM_COM1");
  EXPECT_EQ(NoDeviceNamedText(unset.Resolve("COM3", false), true),
            "no device named: COM3 is PELCOMM_COM3, which is not set");
}

TEST(DeviceName, TheListedPortBehindAPathALinkOrASelector) {
  TNameResolver resolver(Fixture, nullptr, Env({}));
  for (const char* given : {"/dev/ttyUSB1", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART-if00-port0"}) {
    SCOPED_TRACE(given);
    const auto port = resolver.PortOf(resolver.Resolve(given));
    ASSERT_TRUE(port);
    EXPECT_EQ(port->Path, "/dev/ttyUSB1");
  }
  const auto acm = resolver.PortOf(resolver.Resolve("usb:1d6b:0104"));
  ASSERT_TRUE(acm);
  EXPECT_EQ(acm->Path, "/dev/ttyACM0");
  EXPECT_FALSE(resolver.PortOf(resolver.Resolve("usb:0403:6010")));
  EXPECT_FALSE(resolver.PortOf(resolver.Resolve("COM1")));

  const std::string here = DevicesHere(resolver.Ports());
  EXPECT_NE(here.find("\n  /dev/ttyUSB0  "), std::string::npos) << here;
  EXPECT_NE(here.find("\n  /dev/ttyACM0  "), std::string::npos) << here;
  EXPECT_EQ(DevicesHere({}), "\n  (no serial devices found)");
}

// The window's list is used as it is, never read again.
TEST(DeviceName, AListAFaceHasIsUsed) {
  ports::TPort only;
  only.Name = "ttyX9";
  only.Path = "/dev/ttyX9";
  only.Usb = ports::TUsb{};
  only.Usb->VendorId = "abcd";
  only.Usb->ProductId = "0001";
  const std::vector<ports::TPort> listed{only};
  TNameResolver resolver(Fixture, &listed, Env({}));
  EXPECT_EQ(resolver.Resolve("usb:ABCD:0001").Device, "/dev/ttyX9");
  EXPECT_EQ(resolver.Ports().size(), 1u);
}

// Several names at once, as a run on several devices takes them.
TEST(DeviceName, AListOfNamesEachOnce) {
  TNameResolver resolver(Fixture, nullptr, Env({{"PELCOMM_COM1", "/tmp/reader"}}));
  const auto paths = [](const TNameResolver::TList& l) {
    std::vector<std::string> p;
    for (const TDeviceName& n : l.Names) p.push_back(n.Named() ? n.Device : "!" + n.Given);
    return p;
  };
  const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XJZ-if00-port0";
  // --all: every match of a selector; a device named twice (by a link
  // too) once; a selector that matches nothing stays, saying so.
  TNameResolver::TList all = resolver.ResolveList({"usb:0403:6001", "/dev/ttyUSB1", "usb:0403:6010", "/tmp/x", "/tmp/x"},
                                                  true, false, true);
  EXPECT_EQ(all.UsageError, "");
  EXPECT_EQ(paths(all), (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1", "!usb:0403:6010", "/tmp/x"}));
  EXPECT_NE(all.Names[2].Error.find("no serial device matches"), std::string::npos);
  // Without --all an ambiguous selector is the caller's error.
  EXPECT_NE(resolver.ResolveList({"usb:0403:6001"}, false, false, true).UsageError.find("matches 2 devices"),
            std::string::npos);
  EXPECT_EQ(resolver.ResolveList({"COM2"}, false, false, true).UsageError,
            "no device named: COM2 is PELCOMM_COM2, which is not set");
  EXPECT_EQ(paths(resolver.ResolveList({"COM1", "COM1", byId}, false, false, false)),
            (std::vector<std::string>{"", byId}));
}
