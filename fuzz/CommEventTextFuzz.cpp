// Fuzzes CommEventText: takes the text apart again and compares each piece
// with what the error word asks for. Input: the word, little-endian; bytes
// past the fourth are ignored, missing ones are 0.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Check.h"
#include "CommEventText.h"
#include "os/CommErrors.h"

namespace {

constexpr const char* Name = "comm_event_text";

void Check(bool ok, const char* what) { fuzz::Check(ok, Name, what); }

// The pieces in the order the text must name them, which is not the order of the bit values. All
// unknown bits together give one piece, after the known ones.
std::vector<std::string_view> Items(unsigned e) {
  using namespace pelcomm::os;
  std::vector<std::string_view> r;
  if (e == 0) r.push_back("NULL Error");
  if (e & CE_FRAME) r.push_back("CE_FRAME");
  if (e & CE_OVERRUN) r.push_back("CE_OVERRUN");
  if (e & CE_RXPARITY) r.push_back("CE_RXPARITY");
  if (e & ~(CE_OVERRUN | CE_RXPARITY | CE_FRAME)) r.push_back("EV_ERR Unknown EvtMask");
  return r;
}

// Gives one piece more than there are separators, so an empty text yields one empty piece and a
// stray separator at either end shows up in the comparison.
std::vector<std::string_view> Split(std::string_view s, std::string_view separator) {
  std::vector<std::string_view> r;
  for (std::size_t at; (at = s.find(separator)) != s.npos; s.remove_prefix(at + separator.size()))
    r.push_back(s.substr(0, at));
  r.push_back(s);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  unsigned word = 0;
  // Bytes 01 02 give 0x0201, so 513; the unsigned operand keeps a shift by 24 out of the sign bit.
  for (std::size_t i = 0; i < size && i < 4; ++i) word |= unsigned{data[i]} << (8 * i);
  const std::string text = pelcomm::CommEventText(word);
  std::string_view rest = text;

  constexpr std::string_view prefix = "Comm Event: ", suffix = ", EvtMask = ";
  Check(rest.starts_with(prefix), "prefix missing");
  rest.remove_prefix(prefix.size());
  std::size_t at = rest.rfind(suffix);
  Check(at != rest.npos, "\", EvtMask = \" missing");
  // Both are views into text, which has to outlive them.
  std::string_view description = rest.substr(0, at), number = rest.substr(at + suffix.size());

  Check(description.size() <= 127, "description longer than 127");
  Check(Split(description, " and ") == Items(word), "description items wrong or out of order");

  unsigned parsed = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), parsed);
  // An empty number fails on ec, and one with a tail such as "12x" on end.
  Check(ec == std::errc() && end == number.data() + number.size(), "error word not a plain number");
  Check(parsed == word, "error word differs");
  // The parse alone would let leading zeros through: "007" reads as 7 but differs from "7".
  Check(number == std::to_string(word), "error word not in plain decimal");
  return 0;
}
