/*
 * Turns what a user typed or listed into checked values, answering nullopt for bad input. The two
 * functions share no state. The duration goes through a pattern, then scaling and a range check;
 * the list is cut line by line, and one failure discards the devices gathered so far.
 */
#include "commands/SoakOptions.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>

#include "ports/DeviceText.h"

std::optional<std::int64_t> ParseDuration(const std::string& Text) {
  static const std::regex form(R"(^([0-9]+(\.[0-9]+)?)(ms|s|m|h)?$)");
  std::smatch m;
  if (!std::regex_match(Text, m, form)) return std::nullopt;
  const std::string unit = m[3].str();
  if (unit.empty() && m[2].matched) return std::nullopt;  // a bare number is whole milliseconds
  // Twelve characters, the point included, keep stod well within a double's range, so it cannot
  // throw.
  if (m[1].str().size() > 12) return std::nullopt;
  const double value = std::stod(m[1].str());
  const double scale = unit == "h" ? 3600000.0 : unit == "m" ? 60000.0 : unit == "s" ? 1000.0 : 1.0;
  // Rounding comes before the range check: 0.4ms becomes 0 and is refused, 1.5h becomes 5400000.
  const double ms = std::round(value * scale);
  if (ms < 1 || ms > static_cast<double>(MaxDurationMs)) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

std::optional<std::vector<std::string>> ReadDeviceList(const std::string& Path, std::string& Error) {
  std::ifstream in(Path);
  if (!in) {
    Error = ports::DeviceText(Path) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::string> devices;
  std::string line;
  constexpr std::size_t MostDevices = 4096;
  while (std::getline(in, line)) {
    // A # inside a name belongs to it: "a#b #c" is cut to "a#b ".
    for (std::size_t at = line.find('#'); at != std::string::npos; at = line.find('#', at + 1))
      if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t') {
        line.erase(at);
        break;
      }
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const auto last = line.find_last_not_of(" \t\r");
    devices.push_back(line.substr(first, last - first + 1));
    if (devices.size() > MostDevices) {
      Error = ports::DeviceText(Path) + ": more than " + std::to_string(MostDevices) + " devices";
      return std::nullopt;
    }
  }
  // The loop ends alike at the end of the file and on a read error; only bad() tells them apart.
  if (in.bad()) {
    Error = ports::DeviceText(Path) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (devices.empty()) {
    Error = ports::DeviceText(Path) + ": names no device";
    return std::nullopt;
  }
  return devices;
}
