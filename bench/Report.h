#pragma once
// The figures of one run: one JSON object for the file, a table for people.
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

class TReport {
 public:
  void Set(const std::string& key, double value);
  void Set(const std::string& key, const std::string& value);
  bool Has(const std::string& key) const;
  double Get(const std::string& key) const;  // 0 when missing

  // One row: a figure of the component beside its baseline. ratioKey is
  // component / baseline (or the difference for latencies); target is the
  // text shown, met whether it holds (or empty for no target).
  struct TRow {
    std::string Label, Key, BaseKey, CompareKey, Target;
    int Met;  // 1 met, 0 missed, -1 no target
  };
  void Row(TRow row) { Rows.push_back(std::move(row)); }

  bool WriteJson(const std::string& path) const;
  void PrintTable(std::FILE* out) const;

 private:
  struct TEntry {
    std::string Key;
    bool Text;
    double Number;
    std::string String;
  };
  std::vector<TEntry> Entries;
  std::vector<TRow> Rows;
};

}  // namespace bench
