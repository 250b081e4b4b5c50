#pragma once
// One event of a session with the reader, and its two written forms: a line
// for people and a JSON object for scripts.
#include <string>
#include <string_view>

struct TEvent {
  double Ms = 0;         // since the session started
  char Dir = '>';        // '>' sent, '<' received, '!' a line error
  std::string Bytes;     // as sent or delivered; for '!' the component's text
};

// "02 2D 03": upper case, one space between bytes.
std::string HexOf(std::string_view Bytes);
// The bytes with every one outside printable ASCII shown as '.'.
std::string PrintableOf(std::string_view Bytes);
// A time in ms as both forms write it: one decimal.
std::string MsText(double Ms);

// "   271.3 < 21  !"; a line error shows its text instead of hex.
std::string HumanLine(const TEvent& Event);

// A JSON string holding one character per byte (U+0000 to U+00FF), so any
// byte values give valid JSON and can be read back exactly.
std::string JsonString(std::string_view Bytes);
// A JSON string of the program's own text (UTF-8): a verdict, a reason, an
// error, which may name a device as DeviceText shows it.
std::string JsonText(std::string_view Text);
// {"t_ms":271.3,"dir":"<","hex":"21","text":"!"}
std::string JsonLine(const TEvent& Event);
