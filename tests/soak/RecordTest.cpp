// A round's JSON record, written without Qt's writer for the plain strings
// every round has: byte for byte what it was when every string went
// through JsonString, and the device through DeviceJson.
#include <gtest/gtest.h>

#include "ports/DeviceText.h"
#include "run/Event.h"
#include "soak/SoakReport.h"

namespace {

std::string Nullable(std::optional<double> Ms) { return Ms ? MsText(*Ms) : "null"; }

// The record as it was first written: every string through JsonString,
// but the device's name, which every record shows as DeviceJson does.
std::string Reference(const std::string& Device, const TRoundResult& R) {
  std::string j = "{\"device\":" + ports::DeviceJson(Device) + ",\"round\":" + std::to_string(R.Round) +
                  ",\"t_ms\":" + MsText(R.TMs) + ",\"verdict\":" + JsonString(VerdictName(R.Verdict)) +
                  ",\"status\":" + (R.Status ? std::to_string(*R.Status) : "null") + ",\"rtt_ms\":" + Nullable(R.RttMs) +
                  ",\"answer_ms\":" + Nullable(R.AnswerMs()) + ",\"hex\":" + JsonString(HexOf(R.Reply)) +
                  ",\"line_errors\":[";
  for (std::size_t i = 0; i < R.LineErrors.size(); ++i) j += (i ? "," : "") + JsonString(R.LineErrors[i]);
  return j + "],\"bytes_before\":" + std::to_string(R.BytesBefore) + "}";
}

TRoundResult Round(ERoundVerdict V, std::optional<int> Status, std::optional<double> Rtt, std::string Reply,
                   std::vector<std::string> Errors = {}) {
  TRoundResult r;
  r.Round = 123456789012ULL;
  r.TMs = 86399999.96;
  r.Verdict = V;
  r.Status = Status;
  r.RttMs = Rtt;
  r.Reply = std::move(Reply);
  r.LineErrors = std::move(Errors);
  r.BytesBefore = 7;
  return r;
}

TEST(SoakRecordTest, EveryFieldIsSpeltAsJsonStringAndMsTextSpellThem) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  const struct {
    std::string Device;
    TRoundResult R;
  } cases[] = {
      {"/dev/pts/3", Round(ERoundVerdict::Pass, 3, 255.04, "\x21")},
      {"rfc2217://host:7000", Round(ERoundVerdict::NoReply, std::nullopt, std::nullopt, "")},
      {"/dev/serial/by-id/usb-A \"quoted\" \\ name", Round(ERoundVerdict::NoStatus, std::nullopt, 0.05, allBytes)},
      {"/dev/ttyUSB0\x7f\x85\n\t", Round(ERoundVerdict::LineError, 1, 1e9, std::string(2048, '\x02'),
                                          {"Comm Event: Framing Error", "tab\there \"and\" \\ \x01\x9f\xff"})},
      {"", Round(ERoundVerdict::WrongStatus, 0, 250.0, "\x1e")},
      {"/dev/pts/9", Round(ERoundVerdict::LostLine, std::nullopt, -0.04, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Device);
    EXPECT_EQ(SoakRoundJson(c.Device, c.R), Reference(c.Device, c.R));
    std::string into = "kept;";
    AppendSoakRoundJson(into, c.Device, c.R);
    EXPECT_EQ(into, "kept;" + Reference(c.Device, c.R));
  }
}

}  // namespace
