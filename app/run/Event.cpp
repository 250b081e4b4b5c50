#include "run/Event.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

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

// Qt writes the string. What it leaves as it is and some tools take for a
// line break (DEL and C1, U+0085 above all) is escaped after it, so a JSON
// Lines record stays one line for every reader; its short escapes (\n)
// are spelt as the records always had them (\u000a).
namespace {
std::string JsonOf(const QString& text) {
  const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  const std::string_view written(array.constData() + 1, static_cast<std::size_t>(array.size()) - 2);  // no [ ]
  static const char digits[] = "0123456789abcdef";
  static const std::string_view shortEscapes = "b\bt\tn\nf\fr\r";
  std::string json;
  json.reserve(written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(written[i]);
    unsigned code = 0x100;  // none to escape
    if (c == '\\' && i + 1 < written.size()) {
      const std::size_t at = shortEscapes.find(written[i + 1]);
      if (at != std::string_view::npos && at % 2 == 0) {
        code = static_cast<unsigned char>(shortEscapes[at + 1]);
      } else {
        json += written.substr(i, 2);  // \" \\ \/ \u00XX as they are
      }
      ++i;
    } else if (c == 0xC2 && i + 1 < written.size() && static_cast<unsigned char>(written[i + 1]) < 0xA0) {
      code = static_cast<unsigned char>(written[++i]);  // U+0080 to U+009F
    } else if (c == 0x7F) {
      code = c;
    } else {
      json += written[i];
    }
    if (code == 0x100) continue;
    json += "\\u00";
    json += digits[code >> 4];
    json += digits[code & 0x0F];
  }
  return json;
}
}  // namespace

std::string JsonString(std::string_view Bytes) {
  return JsonOf(QString::fromLatin1(Bytes.data(), static_cast<qsizetype>(Bytes.size())));
}

std::string JsonText(std::string_view Text) {
  return JsonOf(QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size())));
}

std::string JsonLine(const TEvent& Event) {
  return "{\"t_ms\":" + MsText(Event.Ms) + ",\"dir\":" + JsonString(std::string_view(&Event.Dir, 1)) +
         ",\"hex\":" + JsonString(HexOf(Event.Bytes)) + ",\"text\":" + JsonString(Event.Bytes) + "}";
}
