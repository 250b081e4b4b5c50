#pragma once
// A ser2net of the test's own, in front of a device path: its own YAML
// config, its own free port on 127.0.0.1, its own pid file and log, never
// the system's service. Stopped by pid, also when the test dies first.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TempDir.h"

namespace testsupport {

// A port on 127.0.0.1 that nothing listens on just now.
std::uint16_t FreeTcpPort();
// True while something listens on 127.0.0.1:port (from /proc/net/tcp).
bool Listening(std::uint16_t port);

class TSer2net {
 public:
  enum class TAccepter { ComPort, RawTcp };
  // Starts it and waits until it listens; ADD_FAILURE when it does not.
  TSer2net(const std::string& device, TAccepter accepter = TAccepter::ComPort);
  // One ser2net serving every device, each on a port of its own, in order.
  explicit TSer2net(const std::vector<std::string>& devices, TAccepter accepter = TAccepter::ComPort);
  ~TSer2net();  // stops it if still running
  TSer2net(const TSer2net&) = delete;
  TSer2net& operator=(const TSer2net&) = delete;

  std::uint16_t Port() const { return PortNumber; }
  // rfc2217://127.0.0.1:PORT or socket://127.0.0.1:PORT
  std::string Url() const { return Url(0); }
  // The same for the Ith device.
  std::string Url(std::size_t I) const;
  bool Running() const { return Pid > 0; }
  // SIGTERM by its pid, waited for.
  void Stop();
  std::string Log() const;

  static const char* Program();  // the ser2net binary

 private:
  TTempDir Dir;
  TAccepter Kind;
  std::uint16_t PortNumber = 0;
  std::vector<std::uint16_t> Ports;
  pid_t Pid = -1;     // the shell that keeps ser2net
  int Keeper = -1;    // its input: closing it stops ser2net
};

}  // namespace testsupport
