#pragma once
// What the real-driver cases share inside the guest: the guest's own
// serial devices, the host agent at the far end of them, and a line opened
// through the component.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace guest {

// True only inside the tier's guest (its kernel command line names the
// job); everything that would open a line checks it first.
bool InGuest();

struct TDriver {
  const char* Name;       // the test-name suffix: uart, usb
  std::string Device;     // the guest's device node
  const char* HostPort;   // the agent's name for its far end; none for a gadget
  const char* QemuChardev;
};
const TDriver& Uart();  // 16550A, the 8250 driver
const TDriver& Usb();   // FTDI adapter, ftdi_sio

// A line of commands to a helper: one command a line, one answer a line,
// "ok [value]" or "error TEXT", each within a deadline. A failed command
// fails the test; one not answered in time closes the line, as a late
// answer would be taken for the next command's.
class TControlLine {
 public:
  TControlLine(int fd, std::string peer) : Fd(fd), Peer(std::move(peer)) {}
  ~TControlLine();
  TControlLine(const TControlLine&) = delete;
  TControlLine& operator=(const TControlLine&) = delete;
  // The value, or nothing when the command failed.
  std::optional<std::string> Call(const std::string& line, std::chrono::milliseconds deadline);

 private:
  int Fd;
  std::string Peer;
  std::string Pending;
};

// The host agent over the guest's virtio-serial line. A failed command
// fails the test.
class THost {
 public:
  static THost& Get();
  bool Write(const char* port, const std::string& bytes);
  std::string Read(const char* port, std::size_t count, std::chrono::milliseconds deadline);
  bool Flush(const char* port);
  // The monitor's reply, or nothing when the command could not be sent or
  // the monitor refused it.
  std::optional<std::string> Monitor(const std::string& command);
  // The reply, whatever it says.
  std::optional<std::string> TryMonitor(const std::string& command);
  std::optional<std::string> StartCardsim(const char* port, const std::string& args);
  // Any command the agent knows; its value, or nothing when it failed.
  std::optional<std::string> Call(const std::string& line,
                                  std::chrono::milliseconds deadline = std::chrono::seconds(30));

 private:
  THost();
  TControlLine Line;
};

// 'a'..'z' repeating, n bytes.
std::string Pattern(std::size_t n, char first = 'a');
std::string AllByteValues();
std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);

// A tty opened raw, as the far end of a line holds it: nonblocking, its
// modem lines ignored; -1 when it does not open.
int OpenRaw(const std::string& path);

}  // namespace guest
