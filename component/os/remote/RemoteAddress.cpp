/*
 * Turns a device name into a kind, host and port, or into a sentence naming the first part found
 * wrong. The scheme comes off first and decides the kind, then the query is cut away, host and
 * port are split and checked, and the options come last because the kind decides which are
 * accepted. The helpers below report by bool or by text, where an empty text means success. No
 * name is looked up here.
 */
#include "RemoteAddress.h"

#include <arpa/inet.h>

#include <string_view>

namespace pelcomm::os {

namespace {

// Kept in lower case: StartsWithAnyCase folds only the name, not the prefix.
constexpr std::string_view ComPortScheme = "rfc2217://", RawScheme = "socket://";
// Views a whole literal, so the data() calls below find a terminating null.
constexpr std::string_view Form = " (the form is rfc2217://HOST:PORT or socket://HOST:PORT)";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool StartsWithAnyCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string Quoted(std::string_view s) {
  std::string quoted(1, '"');
  quoted.append(s);
  quoted += '"';
  return quoted;
}

// 253 is the longest a DNS name can be in text. An IPv4 address passes as digits and dots.
bool HostCharsOk(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The longest text form of an IPv6 address has 45 characters. inet_pton takes no zone, so
// fe80::1%eth0 is refused.
bool Ipv6Ok(std::string_view host) {
  if (host.empty() || host.size() > 45) return false;
  in6_addr parsed;
  return ::inet_pton(AF_INET6, std::string(host).c_str(), &parsed) == 1;
}

// Five digits at most keep value within 99999, so it cannot overflow before the range check.
// Leading zeros count as digits: 00080 gives 80, 000080 is refused. The port is written only on
// success.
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

// The problem with the options after "?", or empty when they are all taken.
std::string OptionsProblem(std::string_view query, TRemoteKind kind) {
  if (query.empty()) return "nothing after \"?\"";
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    bool comPortOnly = item == "ign_set_control" || item == "poll_modem";
    if (comPortOnly && kind == TRemoteKind::ComPort) continue;
    // The level may be any text but not missing: a bare "logging=" has 8 characters and ends as an
    // unknown option.
    if (StartsWith(item, "logging=") && item.size() > 8) continue;
    if (item.empty()) return "an empty option between \"&\"";
    if (comPortOnly) return "option " + Quoted(item) + " is for rfc2217:// only";
    return "unknown option " + Quoted(item) + " (" +
           (kind == TRemoteKind::ComPort ? "rfc2217:// takes ign_set_control, poll_modem and logging=LEVEL"
                                         : "socket:// takes logging=LEVEL") +
           ")";
  }
  return {};
}

// The problem with the name, or empty with the address filled in.
std::string Parse(std::string_view rest, TRemoteAddress& a) {
  if (StartsWithAnyCase(rest, ComPortScheme)) {
    a.Kind = TRemoteKind::ComPort;
    rest.remove_prefix(ComPortScheme.size());
  } else if (StartsWithAnyCase(rest, RawScheme)) {
    a.Kind = TRemoteKind::RawTcp;
    rest.remove_prefix(RawScheme.size());
  } else {
    return "not a remote port name" + std::string(Form);
  }
  std::string_view query;
  bool hasQuery = false;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    hasQuery = true;
  }
  // Done after the query is cut, so HOST:80/?poll_modem works too. Only one slash goes; a second
  // is reported as a path below.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return "no host and port" + std::string(Form);

  std::string_view host, port;
  if (StartsWith(rest, "[")) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return "IPv6 address " + Quoted(rest) + " has no closing \"]\"";
    host = rest.substr(1, close - 1);
    if (!Ipv6Ok(host)) return "IPv6 address " + Quoted(rest.substr(0, close + 1)) + " is malformed";
    std::string_view after = rest.substr(close + 1);
    if (after.empty() || after == ":") return "no port after " + Quoted(rest.substr(0, close + 1)) + Form.data();
    if (after[0] != ':') return Quoted(after) + " after the IPv6 address is no \":PORT\"";
    port = after.substr(1);
  } else {
    // The last colon splits, so ::1:80 gives host ::1 and port 80; the colon left in the host then
    // earns the advice about brackets.
    std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == rest.size())
      return "no port after " + Quoted(rest.substr(0, colon)) + Form.data();
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.empty()) return "no host before " + Quoted(rest) + Form.data();
    if (host.find(':') != std::string_view::npos)
      return "IPv6 address " + Quoted(host) + " needs brackets: [" + std::string(host) + "]:PORT";
    if (!HostCharsOk(host)) return "host " + Quoted(host) + " is not a host name or address";
  }
  // Checked before the number, so 80/dev is reported as a path, not as a bad port.
  if (std::size_t slash = port.find('/'); slash != std::string_view::npos)
    return Quoted(port.substr(slash)) + " after the port: a remote port has no path";
  if (!ParsePort(port, a.Port)) return "port " + Quoted(port) + " is not a number from 1 to 65535";
  if (hasQuery)
    if (std::string problem = OptionsProblem(query, a.Kind); !problem.empty()) return problem;
  a.Host = std::string(host);
  return {};
}

}  // namespace

bool IsRemoteName(const std::string& name) {
  return StartsWithAnyCase(name, ComPortScheme) || StartsWithAnyCase(name, RawScheme);
}

bool ParseRemoteAddress(const std::string& name, TRemoteAddress& address, std::string* problem) {
  TRemoteAddress a;
  // Parse may set the kind and port before it fails, so it fills a local copy and the caller's
  // address stays untouched on failure.
  std::string why = Parse(name, a);
  if (!why.empty()) {
    if (problem) *problem = std::move(why);
    return false;
  }
  address = a;
  return true;
}

}  // namespace pelcomm::os
