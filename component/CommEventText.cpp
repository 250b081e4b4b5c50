/*
 * Builds the text for a line error in a fixed stack buffer, so the noexcept overload allocates
 * nothing; the std::string overload formats through it and copies the result.
 */
#include "CommEventText.h"

#include <cstdio>
#include <cstring>

#include "os/CommErrors.h"

namespace pelcomm {

namespace {
constexpr std::size_t DescriptionLimit = 127;
// Prefix, description, ", EvtMask = " and ten digits.
constexpr std::size_t TextLimit = 12 + DescriptionLimit + 12 + 10;
}  // namespace

std::size_t CommEventText(unsigned e, char* out, std::size_t size) noexcept {
  using namespace os;
  if (size == 0) return 0;
  char description[DescriptionLimit + 1];
  std::size_t length = 0;
  auto add = [&](const char* item) {
    // The separator is chosen before the item is copied, so the first item gets none: CE_FRAME
    // with CE_OVERRUN gives "CE_FRAME and CE_OVERRUN".
    for (const char* piece : {length ? " and " : "", item})
      for (; *piece && length < DescriptionLimit; ++piece) description[length++] = *piece;
  };
  if (e == 0) add("NULL Error");
  if (e & CE_FRAME) add("CE_FRAME");
  if (e & CE_OVERRUN) add("CE_OVERRUN");
  if (e & CE_RXPARITY) add("CE_RXPARITY");
  if (e & ~(CE_OVERRUN | CE_RXPARITY | CE_FRAME)) add("EV_ERR Unknown EvtMask");
  description[length] = 0;
  int n = std::snprintf(out, size, "Comm Event: %s, EvtMask = %u", description, e);
  if (n < 0) {
    out[0] = 0;
    return 0;
  }
  // snprintf returns the length the whole text needed, so a cut text reports size - 1, what out
  // really holds.
  return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

std::string CommEventText(unsigned e) {
  char text[TextLimit + 1];
  return std::string(text, CommEventText(e, text, sizeof text));
}

}  // namespace pelcomm
