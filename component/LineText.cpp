// The line's settings as people write them, and the one sentence that says
// how a line runs otherwise than asked.
#include <string>
#include <vector>

#include "PelComm32.h"

namespace pelcomm {

namespace {

// These tables are indexed by the enumerator's numeric value, so their order has to follow
// TvParity and TvStopBits; an enumerator added or moved without them picks a wrong entry or reads
// past the end.
constexpr char ParityLetters[] = "NOEMS";
constexpr const char* StopTexts[] = {"1", "1.5", "2"};
constexpr const char* ParityNames[] = {"no parity", "odd parity", "even parity", "mark parity", "space parity"};
constexpr const char* StopNames[] = {"1 stop bit", "1.5 stop bits", "2 stop bits"};

unsigned Index(TvParity p) { return static_cast<unsigned>(p); }
unsigned Index(TvStopBits s) { return static_cast<unsigned>(s); }

// "a", "a and b", "a, b and c".
std::string Listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

// What the line runs, with "?" for what it did not tell.
std::string RunsText(const TLineReadBack& line) {
  // A field of Runs counts only where its Known flag is set; a server silent on parity alone
  // gives, say, "9600 8?1".
  const TLineSettings& r = line.Runs;
  std::string text = line.RateKnown ? std::to_string(r.BitsPerSecond) : std::string("?");
  text += ' ';
  text += line.DataBitsKnown ? std::to_string(ByteSizeOf(r.DataBits)) : std::string("?");
  text += line.ParityKnown ? ParityLetters[Index(r.Parity)] : '?';
  text += line.StopBitsKnown ? StopTexts[Index(r.StopBits)] : "?";
  return text;
}

// Either side may be empty, and the "; " goes in only between two texts.
std::string WithNote(std::string sentence, const std::string& note) {
  if (note.empty()) return sentence;
  if (sentence.empty()) return note;
  return sentence + "; " + note;
}

}  // namespace

// 9600 with eight data bits, no parity and one stop bit gives "9600 8N1".
std::string LineSettingsText(const TLineSettings& line) {
  return std::to_string(line.BitsPerSecond) + ' ' + std::to_string(ByteSizeOf(line.DataBits)) +
         ParityLetters[Index(line.Parity)] + StopTexts[Index(line.StopBits)];
}

// An empty result means there is nothing to report, and ReadBackLine then traces nothing. It also
// capitalises the first character by ASCII arithmetic, so a sentence built here must start with a
// lower-case letter.
std::string LineDifference(const TLineSettings& asked, const TLineReadBack& line, const std::string& note) {
  if (line.Kind == TLineKind::Closed) return {};
  const std::string askedText = LineSettingsText(asked);
  if (line.Kind == TLineKind::RawTcpServer)
    return WithNote("the line runs the server's settings, not the " + askedText + " asked: socket:// sends none", note);

  std::vector<std::string> reasons;
  // No line has four-bit characters: five, the nearest, were set instead.
  TvDataBits set = asked.DataBits;
  // The comparison below is made against 5, so a line running five bits is not also listed as
  // having kept something else. The reason alone still makes the sentence appear, even when all
  // other settings match.
  if (set == TvDataBits::_4) {
    reasons.push_back("there are no 4-bit characters, so 5 were set");
    set = TvDataBits::_5;
  }
  const TLineSettings& r = line.Runs;
  // Known is tested before the values are compared, because ReadBackLine fills unknown fields with
  // placeholders: an unanswered rate would otherwise read as "0 bits per second".
  std::vector<std::string> kept, unanswered;
  if (!line.RateKnown)
    unanswered.push_back("the rate");
  else if (r.BitsPerSecond != asked.BitsPerSecond)
    kept.push_back(std::to_string(r.BitsPerSecond) + " bits per second");
  if (!line.DataBitsKnown)
    unanswered.push_back("the data bits");
  else if (r.DataBits != set)
    kept.push_back(std::to_string(ByteSizeOf(r.DataBits)) + " data bits");
  if (!line.ParityKnown)
    unanswered.push_back("the parity");
  else if (r.Parity != asked.Parity)
    kept.push_back(ParityNames[Index(r.Parity)]);
  if (!line.StopBitsKnown)
    unanswered.push_back("the stop bits");
  else if (r.StopBits != asked.StopBits)
    kept.push_back(StopNames[Index(r.StopBits)]);

  const bool server = line.Kind == TLineKind::ComPortServer;
  if (!kept.empty()) reasons.push_back((server ? "the server set " : "the device kept ") + Listed(kept));
  if (!unanswered.empty())
    reasons.push_back("the server did not answer " + Listed(unanswered) + ", so the line keeps its own");
  if (reasons.empty()) return note;
  std::string sentence = "the line runs " + RunsText(line) + ", not the " + askedText + " asked: ";
  // Asked 115200 8N1 on a device that stayed at 9600, the text ends in "asked: the device kept
  // 9600 bits per second".
  for (std::size_t i = 0; i < reasons.size(); ++i) sentence += (i ? "; " : "") + reasons[i];
  return WithNote(sentence, note);
}

}  // namespace pelcomm
