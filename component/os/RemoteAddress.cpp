#include "RemoteAddress.h"

#include <string_view>

namespace pelcomm::os {

namespace {

constexpr std::string_view ComPortScheme = "rfc2217://", RawScheme = "socket://";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool HostCharsOk(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool Ipv6CharsOk(std::string_view host) {
  if (host.empty() || host.size() > 45) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// Five digits at most keep value at or below 99999, so it cannot overflow before the range test;
// 00080 gives 80.
bool ParsePort(std::string_view s, std::uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// An empty query passes, and so does a trailing &, as the loop ends once nothing is left; an empty
// item before an & is refused.
bool OptionsOk(std::string_view query, TRemoteKind kind) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    bool comPortOnly = item == "ign_set_control" || item == "poll_modem";
    if (comPortOnly && kind == TRemoteKind::ComPort) continue;
    if (StartsWith(item, "logging=") && item.size() > 8) continue;
    return false;
  }
  return true;
}

}  // namespace

bool IsRemoteName(const std::string& name) {
  return StartsWith(name, ComPortScheme) || StartsWith(name, RawScheme);
}

bool ParseRemoteAddress(const std::string& name, TRemoteAddress& address) {
  std::string_view rest = name;
  TRemoteAddress a;
  if (StartsWith(rest, ComPortScheme)) {
    a.Kind = TRemoteKind::ComPort;
    rest.remove_prefix(ComPortScheme.size());
  } else if (StartsWith(rest, RawScheme)) {
    a.Kind = TRemoteKind::RawTcp;
    rest.remove_prefix(RawScheme.size());
  } else {
    return false;
  }
  std::string_view query;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (query.empty()) return false;
  }
  // Only after the query is cut can the slash be last: h:23/?logging=x leaves h:23/, then h:23.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  std::string_view host, port;
  if (StartsWith(rest, "[")) {
    std::size_t close = rest.find(']');
    // With nothing after the bracket, close + 1 equals the size and substr gives an empty view
    // instead of throwing.
    if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") return false;
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    if (!Ipv6CharsOk(host)) return false;
  } else {
    // An unbracketed ::1:23 splits into ::1 and 23, and HostCharsOk then refuses the colons.
    std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!HostCharsOk(host)) return false;
  }
  if (!ParsePort(port, a.Port) || !OptionsOk(query, a.Kind)) return false;
  a.Host = std::string(host);
  address = a;
  return true;
}

}  // namespace pelcomm::os
