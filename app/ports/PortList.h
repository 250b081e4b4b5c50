#pragma once
// The machine's serial devices as sysfs shows them (/sys/class/tty/*/device),
// with what is behind each and whether this user can have it now. Nothing
// here opens a device: a serial port may be the console, and opening one
// can change its lines.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ports {

// Where sys/, dev/ and proc/ are found: "/" on the machine, a fixture tree
// in tests.
struct TRoot {
  std::string Path = "/";
  std::string Sys() const { return Path + "/sys"; }
  std::string Dev() const { return Path + "/dev"; }
  std::string Proc() const { return Path + "/proc"; }
};

struct TUsb {
  std::string VendorId, ProductId;  // four hex digits, as sysfs has them
  std::string Manufacturer, Product, Serial;
  int Interface = -1;  // bInterfaceNumber
  // The bus path, "3-1" or "1-4.2": the socket (and hub ports) it is
  // plugged into, the same after re-plugging it there, whatever its ttyUSB
  // number then.
  std::string Location;
};

// A port on a PCI card or chip (not a USB adapter behind a PCI host).
struct TPci {
  std::string VendorId, DeviceId;  // four hex digits
  std::string Slot;                // 0000:00:16.3
};

// A Bluetooth serial link (rfcomm*): the device at its other end.
struct TRfcomm {
  std::string Address;  // 00:1A:7D:DA:71:13
  int Channel = -1;
};

// A process that has the device open, or holds its lock.
struct THolder {
  int Pid = 0;
  std::string Command;  // /proc/PID/comm; empty when it cannot be read
};

struct TAccess {
  bool Allowed = true;
  std::string Why;  // when not: "add yourself to the dialout group", ...
};

struct TPort {
  std::string Name;                  // ttyUSB0
  std::string Path;                  // /dev/ttyUSB0, as this machine names it
  std::vector<std::string> ById;     // /dev/serial/by-id/...
  std::vector<std::string> ByPath;   // /dev/serial/by-path/...
  std::string Driver;                // ftdi_sio, cdc_acm, serial8250, ...
  std::string Uart;                  // a UART's type: 16550A, ...
  std::optional<TUsb> Usb;
  std::optional<TPci> Pci;
  std::optional<TRfcomm> Rfcomm;
  bool Console = false;              // the system console (/proc/consoles): opening it disturbs the machine
  std::vector<THolder> Holders;      // busy when not empty
  TAccess Access;
};

// Every serial device, in natural name order (ttyUSB2 before ttyUSB10). A
// legacy ttyS* with no UART behind it (type 0 or port 0) is left out; of
// the ttys with no device behind them, the Bluetooth (rfcomm*) and USB
// gadget (ttyGS*) ones are kept. Where the devices cannot be looked for
// (sysfs unreadable, no descriptor to spare for the folders and files it
// reads), the list is empty and Problem, when given, says why; it is
// emptied otherwise.
std::vector<TPort> ListPorts(const TRoot& root = {}, std::string* Problem = nullptr);

// The listed port a device name reaches (its path, a by-id or by-path
// link, any symlink to it), or nothing.
std::optional<TPort> FindPort(const std::vector<TPort>& ports, const std::string& device, const TRoot& root = {});

// "FTDI FT232R USB UART, serial A10K3XJZ"; "16550A UART"; the driver.
std::string Description(const TPort& port);

// What `cardprobe list` prints for a port: its head line, then its stable
// names, who holds it and what keeps this user out, indented; each line
// ends in a newline.
std::string PortText(const TPort& port);

// The kernel driver behind the tty NAME in sysfs (through a UART's port
// and controller devices), or the tty driver of a kept virtual one
// (rfcomm, g_serial); empty when there is none, as for a pseudo-terminal.
std::string TtyDriver(const std::string& name, const std::string& sys = "/sys");
bool IsKeptVirtualTty(const std::string& name);

// Names in the order a person counts them: digit runs compare as numbers.
bool NaturalLess(const std::string& a, const std::string& b);

// Who holds a device open or locked, as far as /proc shows this user;
// found without opening it. /proc/*/fd and /proc/locks are read once, when
// made, and then asked about each device (a link reaches what it names).
class THolderIndex {
 public:
  explicit THolderIndex(const TRoot& root = {});
  std::vector<THolder> Of(const std::string& path) const;

 private:
  struct TLock {
    unsigned Major = 0, Minor = 0;
    unsigned long long Inode = 0;
    int Pid = 0;
  };
  TRoot Root;
  std::vector<std::pair<std::string, int>> Open;  // a descriptor's device, its process; sorted
  std::vector<TLock> Locks;
};
// THolderIndex(root).Of(path), for one device.
std::vector<THolder> HoldersOf(const std::string& path, const TRoot& root = {});
// "held by minicom (pid 4242)", "held by another program"; empty when none.
std::string HeldText(const std::vector<THolder>& holders);

// Who holds the other side of a pseudo-terminal (/dev/pts/N): the other
// processes with the multiplexer open on its index, as /proc/PID/fdinfo
// tells it. Empty for any other device.
std::vector<THolder> PtyPeersOf(const std::string& path, const TRoot& root = {});

// Whether a user may open the device for reading and writing, from its
// owner, group and mode; and if not, what to do.
struct TUser {
  unsigned Uid = 0, Gid = 0;
  std::vector<unsigned> Groups;
  std::string Name;  // the login name; empty: looked up from Uid
  static TUser Current();
};
TAccess AccessOf(const std::string& path, const TUser& user);

// One JSON object for a port, on one line.
std::string PortJson(const TPort& port);

}  // namespace ports
