/*
 * Builds the list of serial ports from sysfs, /proc and the links under dev, without opening a
 * device node. ListPorts first takes what all ports share (holders, consoles, the user), then
 * walks class/tty, fills one TPort per tty that has hardware or is a kept virtual one, and sorts
 * them by name. FindPort, Description and PortJson work on that finished list and read no more of
 * sysfs. Paths are built from the TRoot, so a fixture tree can stand in for the machine, while the
 * names shown stay /dev/...
 */
#include "PortList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "DeviceText.h"
#include "LineErrors.h"

namespace ports {

namespace fs = std::filesystem;

namespace {

// A missing or unreadable file gives an empty string, which the callers take as "no such
// attribute"; nothing here throws or reports.
std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Reads the link's own text and does not follow it, so the target need not exist: ../../bus/pci
// gives "pci". Empty when the path is no link.
std::string LinkName(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

// The 8250 driver's port types, by the number in /sys/class/tty/ttyS*/type.
std::string UartName(const std::string& type) {
  // The position is the port type, so the order must stay: "4" gives 16550A, "13" RSA, and "14",
  // past the end, "type 14".
  static const char* const names[] = {"unknown", "8250",   "16450",   "16550",  "16550A", "Cirrus", "16650",
                                      "16650V2", "16750",  "Startech", "16C950", "16654",  "16850",  "RSA"};
  char* end = nullptr;
  const long n = std::strtol(type.c_str(), &end, 10);
  if (end == type.c_str() || n < 0) return {};
  if (n < static_cast<long>(std::size(names))) return names[n];
  return "type " + type;
}

// A ttyS* the 8250 driver made for a UART that is not there.
bool NoUartBehind(const fs::path& tty) {
  const std::string type = ReadLine(tty / "type");
  const std::string port = ReadLine(tty / "port");
  const std::string iomem = ReadLine(tty / "iomem_base");
  if (type == "0") return true;
  // Base 0 lets strtoul take the 0x prefix sysfs writes. A UART is reached through an I/O port or
  // through memory, so only the lack of both counts against it; a tty without a type file is kept.
  const bool noPort = port.empty() || std::strtoul(port.c_str(), nullptr, 0) == 0;
  const bool noMem = iomem.empty() || std::strtoul(iomem.c_str(), nullptr, 0) == 0;
  return !type.empty() && noPort && noMem;
}

// The USB interface and device above a tty's device, if it has them:
// usb-serial ports hang below their interface, cdc_acm's tty is the
// interface itself.
std::optional<TUsb> UsbAbove(fs::path dir, const fs::path& sys) {
  // Climbs from the tty's device towards the root of sysfs. From .../1-2/1-2:1.0/ttyUSB0 it takes
  // the interface number at 1-2:1.0 and the rest at 1-2, which becomes Location. An interface with
  // no device above it gives nullopt.
  TUsb usb;
  bool found = false;
  for (int depth = 0; depth < 8 && !dir.empty() && dir != sys && dir != dir.parent_path(); ++depth) {
    std::error_code ec;
    if (usb.Interface < 0 && fs::exists(dir / "bInterfaceNumber", ec))
      usb.Interface = static_cast<int>(std::strtol(ReadLine(dir / "bInterfaceNumber").c_str(), nullptr, 16));
    // The nearest idVendor ends the climb: a hub further up has one too and would be taken for the
    // adapter.
    if (fs::exists(dir / "idVendor", ec)) {
      usb.VendorId = ReadLine(dir / "idVendor");
      usb.ProductId = ReadLine(dir / "idProduct");
      usb.Manufacturer = ReadLine(dir / "manufacturer");
      usb.Product = ReadLine(dir / "product");
      usb.Serial = ReadLine(dir / "serial");
      usb.Location = dir.filename().string();
      found = true;
      break;
    }
    dir = dir.parent_path();
  }
  if (!found) return std::nullopt;
  return usb;
}

// The PCI function a port's device hangs below, where no USB device is
// nearer: a serial card, a chipset's UART, a remote-management port.
std::optional<TPci> PciAbove(fs::path dir, const fs::path& sys) {
  for (int depth = 0; depth < 8 && !dir.empty() && dir != sys && dir != dir.parent_path(); ++depth) {
    std::error_code ec;
    // A USB host controller is itself a PCI function, so climbing past a USB device would name the
    // controller instead of the port's own hardware.
    if (fs::exists(dir / "idVendor", ec)) return std::nullopt;
    if (LinkName(dir / "subsystem") == "pci") {
      auto id = [&](const char* file) {
        std::string text = ReadLine(dir / file);
        // Without the prefix the ids have the form of the USB ones: "0x1234" becomes "1234".
        return text.starts_with("0x") ? text.substr(2) : text;
      };
      return TPci{id("vendor"), id("device"), dir.filename().string()};
    }
    dir = dir.parent_path();
  }
  return std::nullopt;
}

std::optional<TRfcomm> RfcommOf(const fs::path& tty) {
  TRfcomm link;
  link.Address = ReadLine(tty / "address");
  const std::string channel = ReadLine(tty / "channel");
  // Without a channel file the field keeps its default; Description and PortJson read a negative
  // channel as unknown.
  if (!channel.empty()) link.Channel = static_cast<int>(std::strtol(channel.c_str(), nullptr, 10));
  return link;
}

// The ttys the kernel writes its console to, from /proc/consoles
// ("ttyS0  -W- (EC p a)  4:64"): read, never found by opening a device.
std::vector<std::string> ConsolesOf(const fs::path& proc) {
  std::vector<std::string> names;
  std::ifstream in(proc / "consoles");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t end = line.find_first_of(" \t");
    // An empty line needs its own test: end is then npos, not 0. A line with no blank in it is
    // taken whole.
    if (end != 0 && !line.empty()) names.push_back(line.substr(0, end));
  }
  return names;
}

// The links in dev/serial/by-id (by-path) that reach the device.
std::vector<std::string> LinksTo(const fs::path& folder, const std::string& name, const std::string& shownAs) {
  // The folder is the one under the root, shownAs the path a user would type. A missing folder
  // leaves the list empty, and sorting is needed because a directory is read in no set order.
  std::vector<std::string> links;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    std::error_code linkError;
    if (!e.is_symlink(linkError)) continue;
    if (LinkName(e.path()) == name) links.push_back(shownAs + "/" + e.path().filename().string());
  }
  std::sort(links.begin(), links.end());
  return links;
}

// The most the list holds open at once: the tty folder, /proc, one
// process's fd folder and a file. 0 when they are there, else the error.
int SpareDescriptors() {
  // The descriptors are held together, since opening and closing them in turn would prove only one
  // free. With three to spare, the fourth open fails, n stays 3 and exactly those three are
  // closed.
  constexpr int Needed = 4;
  int held[Needed];
  int error = 0, n = 0;
  for (; n < Needed; ++n) {
    held[n] = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held[n] < 0) {
      // Saved at once, before the closes below can change errno.
      error = errno;
      break;
    }
  }
  while (n > 0) ::close(held[--n]);
  return error;
}

}  // namespace

// An empty result has two meanings, told apart by Problem: empty text means there are no ports,
// any other text says why they could not be listed. Problem may be null.
std::vector<TPort> ListPorts(const TRoot& root, std::string* Problem) {
  std::vector<TPort> ports;
  const fs::path sys = root.Sys();
  const bool onMachine = root.Path == "/";
  auto fail = [&](const std::string& why) {
    if (Problem) *Problem = why;
    return std::vector<TPort>{};
  };
  if (Problem) Problem->clear();
  // Short of these, a file read or a folder walked would fail quietly and
  // the list would look whole with parts missing.
  if (const int error = SpareDescriptors(); error != 0) return fail(std::strerror(error));
  // Built once for the whole list: it walks every process's descriptors, which would be slow to
  // repeat for each port.
  const THolderIndex holders(root);
  const std::vector<std::string> consoles = ConsolesOf(root.Proc());
  const TUser user = TUser::Current();
  std::error_code ec;
  fs::directory_iterator ttys(sys / "class" / "tty", ec);
  if (ec) return fail((sys / "class" / "tty").string() + ": " + ec.message());
  std::error_code realError;
  // The walks below compare against this resolved path, as they climb from resolved directories;
  // through a symlinked root the two would never match.
  const fs::path realSys = fs::canonical(sys, realError);
  for (const fs::directory_entry& e : ttys) {
    const fs::path tty = e.path();
    const fs::path device = tty / "device";
    TPort port;
    port.Name = tty.filename().string();
    std::error_code deviceError;
    const bool hasDevice = fs::exists(device, deviceError);
    // Virtual terminals, ptys and the console device have none.
    if (!hasDevice && !IsKeptVirtualTty(port.Name)) continue;
    if (port.Name.starts_with("ttyS") && NoUartBehind(tty)) continue;
    port.Path = "/dev/" + port.Name;
    port.Driver = TtyDriver(port.Name, sys.string());
    if (port.Name.starts_with("ttyS")) port.Uart = UartName(ReadLine(tty / "type"));
    if (hasDevice) {
      // "device" is a link and parent_path only cuts text, so the link must be resolved before
      // climbing. If that fails, real is empty and both walks end at once.
      const fs::path real = fs::canonical(device, realError);
      port.Usb = UsbAbove(real, realSys);
      if (!port.Usb) port.Pci = PciAbove(real, realSys);
    }
    if (port.Name.starts_with("rfcomm")) port.Rfcomm = RfcommOf(tty);
    port.Console = std::find(consoles.begin(), consoles.end(), port.Name) != consoles.end();
    const std::string dev = root.Dev();
    port.ById = LinksTo(dev + "/serial/by-id", port.Name, "/dev/serial/by-id");
    port.ByPath = LinksTo(dev + "/serial/by-path", port.Name, "/dev/serial/by-path");
    // Holders and access are looked up on the node that exists under the root; port.Path keeps the
    // machine's name for it.
    const std::string node = onMachine ? port.Path : dev + "/" + port.Name;
    port.Holders = holders.Of(node);
    port.Access = AccessOf(node, user);
    ports.push_back(std::move(port));
  }
  std::sort(ports.begin(), ports.end(), [](const TPort& a, const TPort& b) { return NaturalLess(a.Name, b.Name); });
  return ports;
}

// Follows links first, so a by-id name finds its ttyUSB0. If nothing resolves, the last part of
// the text is matched, which lets a bare "ttyUSB0" work. Under a fixture root the device must
// start with a slash, as it is simply appended.
std::optional<TPort> FindPort(const std::vector<TPort>& ports, const std::string& device, const TRoot& root) {
  std::string name = fs::path(device).filename().string();
  std::error_code ec;
  const fs::path real = fs::canonical(root.Path == "/" ? device : root.Path + device, ec);
  if (!ec) name = real.filename().string();
  for (const TPort& p : ports)
    if (p.Name == name || p.Path == device) return p;
  return std::nullopt;
}

// The first case that fits wins, from the most telling to the least: a ttyS* has both a UART type
// and a driver, and the type is shown. A USB device without maker and product strings appears by
// its ids, as in "USB 1234:abcd".
std::string Description(const TPort& port) {
  if (port.Usb) {
    std::string what = port.Usb->Manufacturer;
    if (!port.Usb->Product.empty()) {
      if (!what.empty()) what += ' ';
      what += port.Usb->Product;
    }
    if (what.empty()) what = "USB " + port.Usb->VendorId + ":" + port.Usb->ProductId;
    if (!port.Usb->Serial.empty()) what += ", serial " + port.Usb->Serial;
    return what;
  }
  if (port.Rfcomm) {
    std::string what = "Bluetooth RFCOMM";
    if (!port.Rfcomm->Address.empty()) what += " to " + port.Rfcomm->Address;
    if (port.Rfcomm->Channel >= 0) what += ", channel " + std::to_string(port.Rfcomm->Channel);
    return what;
  }
  if (port.Driver == "g_serial") return "USB gadget serial (this machine is the USB device)";
  if (!port.Uart.empty()) return port.Uart + " UART";
  return port.Driver.empty() ? std::string("serial port") : port.Driver;
}

// Keys in the order people read them; what sysfs has that is not UTF-8
// becomes U+FFFD, so the line is JSON whatever a device calls itself. The
// names to open are shown as everywhere else (DeviceText.h).
std::string PortJson(const TPort& p) {
  using TJson = nlohmann::ordered_json;
  // Only uart and the two notes turn null when empty; driver and the USB strings stay "".
  const auto textOrNull = [](const std::string& s) { return s.empty() ? TJson(nullptr) : TJson(s); };
  TJson j;
  const auto names = [](const std::vector<std::string>& links) {
    std::vector<std::string> shown;
    for (const std::string& l : links) shown.push_back(DeviceText(l));
    return shown;
  };
  j["device"] = DeviceText(p.Path);
  j["name"] = p.Name;
  j["description"] = Description(p);
  j["driver"] = p.Driver;
  j["uart"] = textOrNull(p.Uart);
  j["by_id"] = names(p.ById);
  j["by_path"] = names(p.ByPath);
  if (p.Usb) {
    TJson usb;
    usb["vid"] = p.Usb->VendorId;
    usb["pid"] = p.Usb->ProductId;
    usb["manufacturer"] = p.Usb->Manufacturer;
    usb["product"] = p.Usb->Product;
    usb["serial"] = p.Usb->Serial;
    usb["interface"] = p.Usb->Interface < 0 ? TJson(nullptr) : TJson(p.Usb->Interface);
    usb["location"] = p.Usb->Location;
    j["usb"] = std::move(usb);
  } else {
    // Null rather than left out, so each port's object has the same keys.
    j["usb"] = nullptr;
  }
  if (p.Pci)
    j["pci"] = TJson{{"vendor", p.Pci->VendorId}, {"device", p.Pci->DeviceId}, {"slot", p.Pci->Slot}};
  else
    j["pci"] = nullptr;
  if (p.Rfcomm)
    j["rfcomm"] = TJson{{"address", p.Rfcomm->Address},
                        {"channel", p.Rfcomm->Channel < 0 ? TJson(nullptr) : TJson(p.Rfcomm->Channel)}};
  else
    j["rfcomm"] = nullptr;
  j["console"] = p.Console;
  // Tells only of holders that were found: a descriptor this user may not see leaves it false.
  j["busy"] = !p.Holders.empty();
  // Made an array up front, so a free port gives [] and not null.
  TJson holders = TJson::array();
  for (const THolder& h : p.Holders) holders.push_back(TJson{{"pid", h.Pid}, {"command", h.Command}});
  j["holders"] = std::move(holders);
  j["access"] = p.Access.Allowed;
  j["access_note"] = textOrNull(p.Access.Why);
  j["line_errors_note"] = textOrNull(LineErrorsNote(p.Driver));
  // Indent -1 keeps the object on one line and false leaves UTF-8 unescaped. The library's default
  // handler would throw on the first invalid byte.
  return j.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

}  // namespace ports
