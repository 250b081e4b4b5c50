#pragma once
// The one verdict of a soak round, and its names for people and scripts.
#include <array>
#include <cstddef>
#include <cstdint>

enum class ERoundVerdict : std::uint8_t { Pass, NoReply, WrongStatus, NoStatus, LineError, LostLine };
inline constexpr std::size_t VerdictCount = 6;
inline constexpr std::array<ERoundVerdict, VerdictCount> AllVerdicts{
    ERoundVerdict::Pass,     ERoundVerdict::NoReply,   ERoundVerdict::WrongStatus,
    ERoundVerdict::NoStatus, ERoundVerdict::LineError, ERoundVerdict::LostLine};

// "pass", "no reply", "wrong status", "no status", "line error", "lost line".
const char* VerdictName(ERoundVerdict Verdict);
// The same as a key: "pass", "no_reply", ... "lost_line".
const char* VerdictKey(ERoundVerdict Verdict);
constexpr std::size_t IndexOf(ERoundVerdict Verdict) { return static_cast<std::size_t>(Verdict); }
