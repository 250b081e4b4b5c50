#pragma once
// Device names for ports on other machines:
//   rfc2217://HOST:PORT   Telnet with the COM-PORT-OPTION
//   socket://HOST:PORT    a plain TCP byte stream
// HOST is a name, an IPv4 address or an IPv6 address in brackets. The
// scheme is taken in any case, as URL schemes are.
#include <cstdint>
#include <string>

namespace pelcomm::os {

enum class TRemoteKind { ComPort, RawTcp };

struct TRemoteAddress {
  TRemoteKind Kind = TRemoteKind::ComPort;
  std::string Host;  // without brackets
  std::uint16_t Port = 0;
};

// True when the name has one of the two schemes, well formed or not: such a
// name is never a path to a local device.
bool IsRemoteName(const std::string& name);
// False for anything malformed, with problem (when given) naming the part
// that is wrong, for a person: `port "0" is not 1 to 65535`. After "?",
// the options other clients take for the same URL are accepted where they
// change nothing here: ign_set_control (control lines are never set),
// poll_modem, logging=LEVEL.
bool ParseRemoteAddress(const std::string& name, TRemoteAddress& address, std::string* problem = nullptr);

}  // namespace pelcomm::os
