/*
 * Parses usb: selectors and matches them against a port list the caller supplies. SelectUsb yields
 * all matches or a parse error; ResolveOne builds on it, passing any other name through unchanged
 * and reducing the matches to one path. Its Usage flag separates a malformed or ambiguous selector
 * from a device that is just absent.
 */
#include "Selector.h"

#include <algorithm>
#include <cctype>

#include "DeviceText.h"

namespace ports {

namespace {

// The unsigned char parameter matters: tolower is undefined for a negative char.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool IsHexId(const std::string& s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string Listed(const std::vector<TPort>& ports) {
  std::string text;
  for (const TPort& p : ports) text += "\n  " + DeviceText(p.Path) + "  " + Description(p);
  return text;
}

}  // namespace

// Text shorter than four characters is simply compared as it is, and "USB:" counts too.
bool IsUsbSelector(const std::string& text) { return Lower(text.substr(0, 4)) == "usb:"; }

// Call it only after IsUsbSelector has said yes: substr(4) throws on anything shorter.
TSelection SelectUsb(const std::string& selector, const std::vector<TPort>& ports) {
  TSelection s;
  const std::string rest = selector.substr(4);
  const std::size_t colon = rest.find(':');
  const std::string vid = Lower(rest.substr(0, colon));
  std::string pid, serial;
  if (colon != std::string::npos) {
    const std::size_t second = rest.find(':', colon + 1);
    // In "0403:6001:A10K" the colons are at 4 and 9, so the product id is the 9 - 4 - 1 = 4
    // characters from 5.
    pid = Lower(rest.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1));
    if (second != std::string::npos) serial = rest.substr(second + 1);
  }
  // With two four-digit ids, VVVV:PPPP is 9 characters; anything longer must carry a serial, so
  // "0403:6001:" is refused instead of matching every serial.
  if (!IsHexId(vid) || !IsHexId(pid) || (rest.size() > 9 && serial.empty())) {
    // Appended, not "\"" + ...: GCC 12 at -O3 sees an overlap there that is not.
    s.Error = '"';
    s.Error += DeviceText(selector);
    s.Error += "\" is not usb:VVVV:PPPP or usb:VVVV:PPPP:SERIAL (ids in hex, e.g. usb:0403:6001)";
    return s;
  }
  for (const TPort& p : ports)
    if (p.Usb && Lower(p.Usb->VendorId) == vid && Lower(p.Usb->ProductId) == pid &&
        (serial.empty() || p.Usb->Serial == serial))
      s.Matches.push_back(p);
  return s;
}

TResolved ResolveOne(const std::string& selector, const std::vector<TPort>& ports) {
  if (!IsUsbSelector(selector)) return {selector, {}, false};
  const TSelection s = SelectUsb(selector, ports);
  if (!s.Error.empty()) return {{}, s.Error, true};
  if (s.Matches.empty()) return {{}, "no such device: no serial device matches " + DeviceText(selector), false};
  // One adapter with several ports has one serial number: its first port.
  const bool serialGiven = std::count(selector.begin(), selector.end(), ':') == 3;
  if (s.Matches.size() > 1 && !serialGiven)
    return {{}, DeviceText(selector) + " matches " + std::to_string(s.Matches.size()) +
                    " devices; add the serial number (usb:VVVV:PPPP:SERIAL) or name one:" + Listed(s.Matches),
            true};
  return {s.Matches.front().Path, {}, false};
}

}  // namespace ports
