/*
 * Keeps the figures as a list of keyed entries, each a number or a text, and writes them out in
 * two forms. The JSON holds every entry in the order its key was first set, while the table
 * follows Rows and leaves out a row whose key has no entry, so a partial run prints just what it
 * measured.
 */
#include "Report.h"

#include <cmath>

namespace bench {

namespace {

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Number(double v) {
  // JSON has no way to write infinity or NaN.
  if (!std::isfinite(v)) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string Cell(double v) {
  char buf[32];
  double a = std::fabs(v);
  // About three significant digits: 123.4 prints as 123, 12.34 as 12.3, 1.234 as 1.23 and 0.1234
  // as 0.123.
  std::snprintf(buf, sizeof buf, a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : a >= 1 ? "%.2f" : "%.3f", v);
  return buf;
}

}  // namespace

void TReport::Set(const std::string& key, double value) {
  for (TEntry& e : Entries)
    if (e.Key == key) {
      // Replaced in place, so a key stays unique and keeps its position.
      e = {key, false, value, {}};
      return;
    }
  Entries.push_back({key, false, value, {}});
}

void TReport::Set(const std::string& key, const std::string& value) {
  for (TEntry& e : Entries)
    if (e.Key == key) {
      e = {key, true, 0, value};
      return;
    }
  Entries.push_back({key, true, 0, value});
}

bool TReport::Has(const std::string& key) const {
  for (const TEntry& e : Entries)
    if (e.Key == key) return true;
  return false;
}

double TReport::Get(const std::string& key) const {
  for (const TEntry& e : Entries)
    if (e.Key == key && !e.Text) return e.Number;
  // A missing key and a text entry both give 0; Has tells whether the key exists.
  return 0;
}

bool TReport::WriteJson(const std::string& path) const {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fputs("{\n", f);
  for (std::size_t i = 0; i < Entries.size(); ++i) {
    const TEntry& e = Entries[i];
    std::fprintf(f, "  %s: %s%s\n", JsonString(e.Key).c_str(),
                 (e.Text ? JsonString(e.String) : Number(e.Number)).c_str(),
                 i + 1 < Entries.size() ? "," : "");
  }
  std::fputs("}\n", f);
  // fclose flushes what is still buffered, so a full disk may only show here.
  return std::fclose(f) == 0;
}

void TReport::PrintTable(std::FILE* out) const {
  std::fprintf(out, "%-28s %11s %11s %9s  %-10s\n", "figure", "component", "baseline", "vs base", "target");
  for (const TRow& r : Rows) {
    if (!Has(r.Key)) continue;
    std::string base = !r.BaseKey.empty() && Has(r.BaseKey) ? Cell(Get(r.BaseKey)) : "";
    std::string cmp = !r.CompareKey.empty() && Has(r.CompareKey) ? Cell(Get(r.CompareKey)) : "";
    // Differences get an explicit plus sign, as in +5.20; a ratio is printed bare.
    if (!cmp.empty() && r.CompareKey.find("ratio") == std::string::npos && Get(r.CompareKey) >= 0)
      cmp = "+" + cmp;
    std::string target = r.Target;
    // A negative Met means no verdict, and the target stands alone.
    if (r.Met >= 0) target += r.Met ? "  ok" : "  MISSED";
    std::fprintf(out, "%-28s %11s %11s %9s  %s\n", r.Label.c_str(), Cell(Get(r.Key)).c_str(), base.c_str(),
                 cmp.c_str(), target.c_str());
  }
}

}  // namespace bench
