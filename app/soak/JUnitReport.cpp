/*
 * Builds a soak's XML report as one string and writes it to a file. Each reader becomes a suite:
 * its cases are collected first, because the suite's opening tag carries their counts, and the
 * root tag is put in front last for the same reason. Names and messages pass through the escaping
 * function on their way in. Writing is a separate step that goes through a temporary file and a
 * rename, so a report already there stays until the new one is complete.
 */
#include "soak/JUnitReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <QString>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "ports/DeviceText.h"
#include "run/Event.h"

namespace {

// A verdict, and the name of the test case that fails when rounds got it.
struct TCase {
  ERoundVerdict Verdict;
  const char* Name;
};
// The order here is the order of the cases in each suite. Pass has no row, and a verdict without a
// row gets no test case of its own.
const TCase Cases[] = {
    {ERoundVerdict::NoReply, "every round got a reply"},
    {ERoundVerdict::NoStatus, "every reply was a status"},
    {ERoundVerdict::WrongStatus, "every status was the one expected"},
    {ERoundVerdict::LineError, "the line had no errors"},
    {ERoundVerdict::LostLine, "the line was kept"},
};

// Appended: GCC 12 at -O3 warns of an overlap in the literal-first
// operator+ that is not there.
std::string Attr(const std::string& Text) {
  std::string quoted(1, '"');
  quoted += XmlText(Text);
  quoted += '"';
  return quoted;
}
// Always a point, whatever the locale.
std::string Seconds(double Ms) {
  char text[32];
  // Three decimals, so 1500 ms gives "1.500"; a number too long for the buffer gives "0".
  auto [end, error] = std::to_chars(text, text + sizeof text, Ms / 1000.0, std::chars_format::fixed, 3);
  return error == std::errc() ? std::string(text, end) : "0";
}

void Property(std::string& Xml, const std::string& Name, const std::string& Value) {
  Xml += "      <property name=" + Attr(Name) + " value=" + Attr(Value) + "/>\n";
}

void Properties(std::string& Xml, const TSoakSummary& S, const TSoakPlan& Plan) {
  Xml += "    <properties>\n";
  Property(Xml, "rounds", std::to_string(S.Rounds()));
  Property(Xml, "rounds_passed", std::to_string(S.Passed()));
  // Written even at a count of 0, so the set of properties does not depend on which failures
  // occurred.
  for (ERoundVerdict v : AllVerdicts)
    if (v != ERoundVerdict::Pass) Property(Xml, VerdictKey(v), std::to_string(S.Count(v)));
  const TTimeHistogram& h = S.RoundTimes();
  // An empty histogram answers 0 for every figure, which would read as a measured time, so the
  // figures are left out.
  if (h.Count()) {
    Property(Xml, "round_ms_min", MsText(h.Min()));
    Property(Xml, "round_ms_p50", MsText(h.Percentile(0.5)));
    Property(Xml, "round_ms_p90", MsText(h.Percentile(0.9)));
    Property(Xml, "round_ms_p99", MsText(h.Percentile(0.99)));
    Property(Xml, "round_ms_max", MsText(h.Max()));
    Property(Xml, "round_ms_mean", MsText(h.Mean()));
  }
  Property(Xml, "longest_failure_run", std::to_string(S.LongestFailureRun()));
  Property(Xml, "reopens", std::to_string(S.Reopens()));
  Property(Xml, "no_line_ms", MsText(S.TimeWithoutLineMs()));
  Property(Xml, "bytes_before", std::to_string(S.BytesBefore()));
  Property(Xml, "max_failures", std::to_string(Plan.MaxFailures));
  if (Plan.Expect) Property(Xml, "expect", std::to_string(*Plan.Expect));
  Xml += "    </properties>\n";
}

}  // namespace

std::string XmlText(const std::string& Text) {
  // Decoding comes first: malformed UTF-8 turns into U+FFFD here, before the characters are looked
  // at one by one.
  const QString decoded = QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
  std::string out;
  for (const QChar c : decoded) {
    const char16_t u = c.unicode();
    // XML 1.0 allows just tab, line feed and carriage return below 0x20, not even as escapes, so
    // the others are replaced by the UTF-8 bytes of U+FFFD.
    if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') {
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (u) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += QString(c).toStdString();
    }
  }
  return out;
}

// A reader without Unopened must come with a Summary, which is read without a check. An empty list
// gives a root element with zero totals.
std::string JUnitXml(const std::vector<TJUnitReader>& Readers, const TSoakPlan& Plan, double ElapsedMs) {
  std::string suites;
  std::size_t tests = 0, failures = 0, errors = 0;
  for (const TJUnitReader& r : Readers) {
    std::string cases;
    std::size_t n = 0, failed = 0, erred = 0;
    // A port that did not open counts as one test and one error, not as a failure, and the cases
    // about rounds are left out because no round ran.
    if (r.Unopened) {
      ++n, ++erred;
      cases += "    <testcase classname=" + Attr(ports::DeviceText(r.Device)) + " name=\"the port opened\" time=\"0\">\n";
      cases += "      <error type=\"not opened\" message=" +
               Attr(OpenMessage(r.Unopened->Message) + (r.Unopened->Reason.empty() ? "" : ": " + r.Unopened->Reason)) +
               "/>\n    </testcase>\n";
    } else {
      for (const TCase& c : Cases) {
        ++n;
        // A round counts under its one verdict, so a round lost with the line does not also fail
        // the case about replies.
        const std::uint64_t count = r.Summary->Count(c.Verdict);
        cases += "    <testcase classname=" + Attr(ports::DeviceText(r.Device)) + " name=" + Attr(c.Name) + " time=\"0\"";
        // Failures the plan allows leave the case passing, with the count said.
        if (!count) {
          cases += "/>\n";
          continue;
        }
        // For 3 such rounds in 100 the text starts "3 of 100 rounds: ", followed by the verdict's
        // name.
        std::string what = std::to_string(count) + " of " + std::to_string(r.Summary->Rounds()) + " rounds: " +
                           VerdictName(c.Verdict);
        if (const auto& first = r.Summary->First(c.Verdict))
          what += ", the first round " + std::to_string(first->Round) + " at " + MsText(first->TMs) + " ms";
        // Passed is the caller's judgement and is not worked out again from Plan.MaxFailures.
        // Leaving before ++failed keeps the suite's failure count in step with the elements
        // written.
        if (r.Passed) {
          cases += ">\n      <system-out>" + XmlText(what + " (allowed by --max-failures)") + "</system-out>\n    </testcase>\n";
          continue;
        }
        ++failed;
        cases += ">\n      <failure type=" + Attr(VerdictName(c.Verdict)) + " message=" + Attr(what) + "/>\n    </testcase>\n";
      }
    }
    // The time is that of the whole run, the same for each suite and for the root, so the suites'
    // times are not parts that add up to a total.
    suites += "  <testsuite name=" + Attr(ports::DeviceText(r.Device)) + " tests=\"" + std::to_string(n) + "\" failures=\"" +
              std::to_string(failed) + "\" errors=\"" + std::to_string(erred) + "\" skipped=\"0\" time=\"" +
              Seconds(ElapsedMs) + "\">\n";
    // The properties go before the test cases, where the JUnit form has them.
    if (r.Summary) Properties(suites, *r.Summary, Plan);
    suites += cases + "  </testsuite>\n";
    tests += n, failures += failed, errors += erred;
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"cardprobe soak\" tests=\"" +
         std::to_string(tests) + "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
         "\" time=\"" + Seconds(ElapsedMs) + "\">\n" + suites + "</testsuites>\n";
}

bool WriteReportFile(const std::string& Path, const std::string& Text, std::string& Error) {
  // Beside the target, so that the rename stays within one file system.
  const std::string temp = Path + ".part";
  // O_TRUNC empties a leftover from an earlier run, and O_NOFOLLOW makes the open fail when the
  // temporary name is a symbolic link.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    Error = temp + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < Text.size()) {
    // A write may take only part of the text; done moves on by what was taken and the loop sends
    // the rest.
    const ssize_t n = ::write(fd, Text.data() + done, Text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so it is reported as a full disk. The text is made
      // before close and unlink, which could change errno.
      Error = Path + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so a failure there skips the rename and
  // leaves the target as it was.
  if (::close(fd) != 0 || ::rename(temp.c_str(), Path.c_str()) != 0) {
    Error = Path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}
