/*
 * Writes rounds and summaries in two forms, JSON and plain lines, and keeps no state between
 * calls. A round's JSON is appended to the caller's string piece by piece through the small Append
 * helpers, while the summaries and the plain lines are built as new strings. The JSON is put
 * together by hand: commas, quotes and brackets are part of the literals, so a field added must
 * bring its own. Text that may hold quotes, backslashes or bytes outside printable ASCII has to go
 * through an escaping helper first.
 */
#include "soak/SoakReport.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "ports/DeviceText.h"
#include "run/Event.h"

namespace {

std::string Null() { return "null"; }

// From one minute up the fraction of a second is dropped and the hours show only when there are
// some: 3725000 ms gives "1 h 2 min 5 s". Hours are not turned into days.
std::string Seconds(double Ms) {
  if (Ms < 60000) return MsText(Ms / 1000) + " s";
  const auto total = static_cast<long long>(Ms / 1000);
  const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  return (h ? std::to_string(h) + " h " : "") + std::to_string(m) + " min " + std::to_string(s) + " s";
}

std::string Counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + (n == 1 ? one : many);
}

// The round times with the answer times beside, less the quiet time.
std::string TimesJson(const TTimeHistogram& h, double Less) {
  // An empty histogram has no minimum or percentile to show, so the whole object becomes null.
  if (!h.Count()) return Null();
  // A time no longer than Less shows as 0, not as a negative number.
  auto at = [&](double v) { return MsText(v > Less ? v - Less : 0); };
  return "{\"min\":" + at(h.Min()) + ",\"p50\":" + at(h.Percentile(0.5)) + ",\"p90\":" + at(h.Percentile(0.9)) +
         ",\"p99\":" + at(h.Percentile(0.99)) + ",\"max\":" + at(h.Max()) + ",\"mean\":" + at(h.Mean()) + "}";
}

void AppendJsonString(std::string& Into, std::string_view Bytes) {
  // A device name, a verdict and the reply's hex are plain printable ASCII:
  // written as they are, the way JsonString writes them, without its
  // round trip through Qt's writer, which was most of a round's cost.
  const bool plain = std::all_of(Bytes.begin(), Bytes.end(), [](char c) {
    // A byte from 0x80 up fails one of the two range tests whether char is signed or not, so UTF-8
    // text takes the escaping path; so do quotes, backslashes and control characters.
    return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
  });
  if (!plain) {
    Into += JsonString(Bytes);
    return;
  }
  Into += '"';
  Into += Bytes;
  Into += '"';
}

// A device's name as every record shows it (DeviceText.h); a name of
// plain ASCII, as most are, without building it again.
void AppendDeviceJson(std::string& Into, std::string_view Device) {
  const bool plain = std::all_of(Device.begin(), Device.end(), [](char c) {
    return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
  });
  if (!plain) {
    Into += ports::DeviceJson(Device);
    return;
  }
  Into += '"';
  Into += Device;
  Into += '"';
}

void AppendHex(std::string& Into, std::string_view Bytes) {
  static const char digits[] = "0123456789ABCDEF";
  Into += '"';
  for (std::size_t i = 0; i < Bytes.size(); ++i) {
    if (i) Into += ' ';
    // Where char is signed, a byte such as 0x9F would be negative and its shift a negative index;
    // as unsigned it gives '9' and 'F'.
    const auto b = static_cast<unsigned char>(Bytes[i]);
    Into += digits[b >> 4];
    Into += digits[b & 0x0F];
  }
  Into += '"';
}

void AppendMs(std::string& Into, std::optional<double> Ms) {
  if (!Ms) {
    Into += "null";
    return;
  }
  // to_chars writes a point whatever the locale, as JSON needs. A number too long for the buffer
  // in fixed form sets error and leaves nothing usable in it.
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *Ms, std::chars_format::fixed, 1);
  if (error != std::errc())
    Into += "0.0";  // as MsText says it
  else
    Into.append(buffer, end);
}

void AppendNumber(std::string& Into, std::uint64_t N) {
  // The largest 64-bit number has 20 digits, so the buffer is always long enough and error needs
  // no check.
  char buffer[24];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, N);
  Into.append(buffer, end);
}

}  // namespace

void AppendSoakRoundJson(std::string& Into, std::string_view Device, const TRoundResult& Round) {
  // Each reply byte takes two hex digits and at most one space, hence the 3; the 160 is room for
  // the keys and numbers. Line errors are not counted in, and the string grows by itself for them.
  Into.reserve(Into.size() + 160 + Device.size() + 3 * Round.Reply.size());
  Into += "{\"device\":";
  AppendDeviceJson(Into, Device);
  Into += ",\"round\":";
  AppendNumber(Into, Round.Round);
  Into += ",\"t_ms\":";
  AppendMs(Into, Round.TMs);
  Into += ",\"verdict\":";
  AppendJsonString(Into, VerdictName(Round.Verdict));
  Into += ",\"status\":";
  if (Round.Status)
    Into += std::to_string(*Round.Status);
  else
    Into += "null";
  Into += ",\"rtt_ms\":";
  AppendMs(Into, Round.RttMs);
  Into += ",\"answer_ms\":";
  AppendMs(Into, Round.AnswerMs());
  Into += ",\"hex\":";
  AppendHex(Into, Round.Reply);
  Into += ",\"line_errors\":[";
  for (std::size_t i = 0; i < Round.LineErrors.size(); ++i) {
    if (i) Into += ',';
    AppendJsonString(Into, Round.LineErrors[i]);
  }
  Into += "],\"bytes_before\":";
  AppendNumber(Into, Round.BytesBefore);
  Into += '}';
}

std::string SoakRoundJson(const std::string& Device, const TRoundResult& Round) {
  std::string j;
  AppendSoakRoundJson(j, Device, Round);
  return j;
}

std::string SoakRoundText(const std::string& Device, const TRoundResult& Round) {
  std::string t = ports::DeviceText(Device) + "  round " + std::to_string(Round.Round) + " at " + Seconds(Round.TMs) + ": " +
                  VerdictName(Round.Verdict);
  // Only the status that came is named here, not the one expected.
  if (Round.Verdict == ERoundVerdict::WrongStatus && Round.Status) t += " " + std::to_string(*Round.Status);
  // At most the first 16 bytes are shown, with dots after them when the reply is longer, so that
  // the line stays short.
  if (Round.Verdict == ERoundVerdict::NoStatus) t += " (" + HexOf(Round.Reply.substr(0, 16)) + (Round.Reply.size() > 16 ? " ..." : "") + ")";
  // front() needs at least one text. VerdictOf keeps to that, giving LineError only when the list
  // is not empty; a result filled in by other means must do the same.
  if (Round.Verdict == ERoundVerdict::LineError) t += " (" + Round.LineErrors.front() + ")";
  if (Round.RttMs) t += " after " + MsText(*Round.RttMs) + " ms";
  if (Round.BytesBefore) t += "; " + Counted(Round.BytesBefore, " byte", " bytes") + " before the command";
  return t;
}

std::string SoakSummaryJson(const TSoakSubject& Subject, const TSoakSummary& Summary) {
  // Readers above 0 marks the summary over all, which has no one device: the name is null and the
  // two reader counts follow instead.
  std::string j = "{\"summary\":true,\"device\":" + (Subject.Readers ? Null() : ports::DeviceJson(Subject.Device));
  if (Subject.Readers)
    j += ",\"readers\":" + std::to_string(Subject.Readers) + ",\"readers_passed\":" + std::to_string(Subject.ReadersPassed);
  j += std::string(",\"passed\":") + (Subject.Passed ? "true" : "false");
  j += ",\"rounds\":" + std::to_string(Summary.Rounds());
  j += ",\"rounds_passed\":" + std::to_string(Summary.Passed());
  j += ",\"failures\":{";
  bool first = true;
  // Every failure verdict gets its key even when its count is 0, so a script finds the same keys
  // in each summary. Pass is left out, being in rounds_passed already.
  for (ERoundVerdict v : AllVerdicts) {
    if (v == ERoundVerdict::Pass) continue;
    j += (first ? "\"" : ",\"") + std::string(VerdictKey(v)) + "\":" + std::to_string(Summary.Count(v));
    first = false;
  }
  j += "},\"round_ms\":" + TimesJson(Summary.RoundTimes(), 0);
  // No second histogram is kept for the answers: each figure is the round time's less QuietMs, so
  // both objects are null together.
  j += ",\"answer_ms\":" + TimesJson(Summary.RoundTimes(), QuietMs);
  j += ",\"longest_failure_run\":" + std::to_string(Summary.LongestFailureRun());
  j += ",\"line_errors\":{";
  first = true;
  // The map is ordered by text, so the same errors come out in the same order each time.
  for (const auto& [text, n] : Summary.LineErrors()) {
    if (!first) j += ',';
    j += JsonString(text);
    j += ':';
    j += std::to_string(n);
    first = false;
  }
  j += "},\"reopens\":" + std::to_string(Summary.Reopens());
  j += ",\"no_line_ms\":" + MsText(Summary.TimeWithoutLineMs());
  j += ",\"bytes_before\":" + std::to_string(Summary.BytesBefore());
  // "reason" and "errno" are there only with a failed open; otherwise "error" alone is written, as
  // null.
  if (Subject.Unopened) {
    j += ",\"error\":" + JsonText(OpenMessage(Subject.Unopened->Message));
    j += ",\"reason\":" + JsonText(Subject.Unopened->Reason) + ",\"errno\":" + std::to_string(Subject.Unopened->ErrorCode);
  } else {
    j += ",\"error\":null";
  }
  return j + "}";
}

std::vector<std::string> SoakSummaryText(const TSoakSubject& Subject, const TSoakSummary& Summary) {
  std::vector<std::string> lines;
  const std::string who = Subject.Readers ? "all " + Counted(Subject.Readers, " reader", " readers") : ports::DeviceText(Subject.Device);
  // A port that did not open has no rounds to tell of, so its one line is the whole text.
  if (Subject.Unopened) {
    const TOpenFailure& f = *Subject.Unopened;
    lines.push_back(who + ": the port could not be opened: " + OpenMessage(f.Message) +
                    (f.Reason.empty() ? "" : ": " + f.Reason));
    return lines;
  }
  std::string head = who + ": " + (Subject.Passed ? "passed, " : "FAILED, ") + Counted(Summary.Rounds(), " round", " rounds") +
                     ", " + std::to_string(Summary.Passed()) + " passed";
  // Unlike the JSON, the line names only the verdicts that occurred, and the bracket is left out
  // when nothing failed.
  if (Summary.Failures()) {
    head += ", " + std::to_string(Summary.Failures()) + " failed (";
    bool first = true;
    for (ERoundVerdict v : AllVerdicts)
      if (v != ERoundVerdict::Pass && Summary.Count(v)) {
        head += (first ? "" : ", ") + std::string(VerdictName(v)) + " " + std::to_string(Summary.Count(v));
        first = false;
      }
    head += ")";
  }
  if (Subject.Readers) head += "; " + std::to_string(Subject.ReadersPassed) + " of " + std::to_string(Subject.Readers) + " readers passed";
  lines.push_back(head);
  const TTimeHistogram& h = Summary.RoundTimes();
  if (h.Count()) {
    lines.push_back("  round time ms: min " + MsText(h.Min()) + "  p50 " + MsText(h.Percentile(0.5)) + "  p90 " +
                    MsText(h.Percentile(0.9)) + "  p99 " + MsText(h.Percentile(0.99)) + "  max " + MsText(h.Max()) +
                    "  mean " + MsText(h.Mean()));
    auto less = [](double v) { return MsText(v > QuietMs ? v - QuietMs : 0); };
    // The 250 is written out in this text while less() subtracts QuietMs, so the two must be
    // changed together.
    lines.push_back("  the reply came (less the 250 ms quiet time) ms: p50 " + less(h.Percentile(0.5)) + "  p99 " +
                    less(h.Percentile(0.99)));
  }
  // This line comes even when no round was timed, since losses of the line and runs of failures
  // can occur without a reply.
  std::string more = "  longest run of failures " + std::to_string(Summary.LongestFailureRun()) + ", re-opened " +
                     Counted(Summary.Reopens(), " time", " times") + ", " + Seconds(Summary.TimeWithoutLineMs()) +
                     " without a line";
  if (Summary.BytesBefore()) more += ", " + Counted(Summary.BytesBefore(), " byte", " bytes") + " before a command";
  lines.push_back(more);
  for (const auto& [text, n] : Summary.LineErrors()) lines.push_back("  line error " + std::to_string(n) + "x: " + text);
  return lines;
}
