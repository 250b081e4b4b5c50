/*
 * Turns one outcome into a line for people or a JSON object for scripts, and words the closing
 * count of a run on several devices. Both forms read the same outcome and mention bytes that came
 * before the command, so they agree on what they report.
 */
#include "run/Summary.h"

#include "ports/DeviceText.h"

namespace {
std::string Before(const TOutcome& o) {
  // Zero leaves the verdict as it is; 1 adds "; 1 byte came before the command".
  if (!o.BytesBefore) return {};
  return "; " + std::to_string(o.BytesBefore) + (o.BytesBefore == 1 ? " byte" : " bytes") + " came before the command";
}
}  // namespace

std::string SummaryText(const TOutcome& Outcome, const std::string& Device, ESummaryForm Form) {
  return (Form == ESummaryForm::Member ? ports::DeviceText(Device) + ": " + Outcome.Text : Outcome.Text) + Before(Outcome);
}

std::string SummaryJson(const TOutcome& o, const std::string& Device, ESummaryForm Form) {
  const bool member = Form == ESummaryForm::Member;
  std::string s = "{";
  if (member) s += "\"device\":" + ports::DeviceJson(Device) + ",";
  // Presence is tested, not the value, so status 0 prints as 0 and null means no status.
  s += "\"status\":" + (o.Status ? std::to_string(*o.Status) : std::string("null"));
  s += ",\"rtt_ms\":" + (o.RttMs ? MsText(*o.RttMs) : std::string("null"));
  s += ",\"bytes\":" + std::to_string(o.Bytes);
  if (!member) s += ",\"device\":" + ports::DeviceJson(Device);
  s += ",\"error\":" + (o.Error.empty() ? std::string("null") : JsonText(o.Error));
  if (o.Open && !o.Open->Reason.empty())
    s += ",\"reason\":" + JsonText(o.Open->Reason) + ",\"errno\":" + std::to_string(o.Open->ErrorCode);
  if (o.BytesBefore) s += ",\"bytes_before\":" + std::to_string(o.BytesBefore);
  if (!o.LineNote.empty()) s += ",\"line_note\":" + JsonText(o.LineNote);
  if (member) s += ",\"passed\":" + std::string(o.Passed() ? "true" : "false");
  return s + ",\"verdict\":" + JsonText(o.Text) + "}";
}

std::string PassedText(std::size_t Passed, std::size_t Of) {
  return std::to_string(Passed) + " of " + std::to_string(Of) + " devices passed";
}
