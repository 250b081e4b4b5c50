#include "CommEventText.h"

#include <cstddef>

#include "os/CommErrors.h"

namespace pelcomm {

namespace {
constexpr std::size_t DescriptionLimit = 127;
}  // namespace

std::string CommEventText(unsigned e) {
  using namespace os;
  std::string description;
  auto add = [&](const char* item) {
    if (!description.empty()) description += " and ";
    description += item;
  };
  if (e == 0) add("NULL Error");
  if (e & CE_FRAME) add("CE_FRAME");
  if (e & CE_OVERRUN) add("CE_OVERRUN");
  if (e & CE_RXPARITY) add("CE_RXPARITY");
  if (e & ~(CE_OVERRUN | CE_RXPARITY | CE_FRAME)) add("EV_ERR Unknown EvtMask");
  if (description.size() > DescriptionLimit) description.resize(DescriptionLimit);
  return "Comm Event: " + description + ", EvtMask = " + std::to_string(e);
}

}  // namespace pelcomm
