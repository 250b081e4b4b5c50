#include "run/Event.h"

#include <charconv>
#include <system_error>

std::string HexOf(std::string_view Bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(Bytes.size() * 3);
  for (unsigned char b : Bytes) {
    if (!hex.empty()) hex += ' ';
    hex += digits[b >> 4];
    hex += digits[b & 0x0F];
  }
  return hex;
}

std::string PrintableOf(std::string_view Bytes) {
  std::string text(Bytes);
  for (char& c : text)
    if (c < 0x20 || c > 0x7E) c = '.';
  return text;
}

// Always a point, whatever the user's locale: JSON and scripts read these.
std::string MsText(double Ms) {
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, Ms, std::chars_format::fixed, 1);
  if (error != std::errc()) return "0.0";
  return std::string(buffer, end);
}

std::string HumanLine(const TEvent& Event) {
  std::string time = MsText(Event.Ms);
  if (time.size() < 9) time.insert(0, 9 - time.size(), ' ');
  std::string line = time + ' ' + Event.Dir + ' ';
  if (Event.Dir == '!') return line + PrintableOf(Event.Bytes);
  return line + HexOf(Event.Bytes) + "  " + PrintableOf(Event.Bytes);
}

std::string JsonString(std::string_view Bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string json = "\"";
  for (unsigned char b : Bytes) {
    if (b == '"' || b == '\\') {
      json += '\\';
      json += static_cast<char>(b);
    } else if (b < 0x20 || (b >= 0x7F && b < 0xA0)) {
      // C0, DEL and C1 as escapes: some tools split lines at U+0085.
      json += "\\u00";
      json += digits[b >> 4];
      json += digits[b & 0x0F];
    } else if (b < 0x80) {
      json += static_cast<char>(b);
    } else {  // U+0080 to U+00FF in UTF-8
      json += static_cast<char>(0xC0 | (b >> 6));
      json += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return json + '"';
}

std::string JsonLine(const TEvent& Event) {
  return "{\"t_ms\":" + MsText(Event.Ms) + ",\"dir\":" + JsonString(std::string_view(&Event.Dir, 1)) +
         ",\"hex\":" + JsonString(HexOf(Event.Bytes)) + ",\"text\":" + JsonString(Event.Bytes) + "}";
}
