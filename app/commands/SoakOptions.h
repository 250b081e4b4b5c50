#pragma once
// The values the repeated run's options take: a duration as people write
// one, and a file of devices.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// "90s", "15m", "2h", "1.5h", "500ms"; a bare number is milliseconds.
// nullopt for anything else, 0, or more than MaxDurationMs.
inline constexpr std::int64_t MaxDurationMs = 7LL * 24 * 3600 * 1000;
std::optional<std::int64_t> ParseDuration(const std::string& Text);

// One device, by-id name, usb: selector or URL a line; blank lines and
// what follows a # (at the start or after a blank) are left out. nullopt
// with the reason in Error when the file cannot be read or names nothing.
std::optional<std::vector<std::string>> ReadDeviceList(const std::string& Path, std::string& Error);
