#pragma once
// The text the receive worker posts for a line error. Free of Qt, so the
// fuzz targets build it on its own.
#include <string>

namespace pelcomm {

// "Comm Event: " + description + ", EvtMask = " + the error word.
std::string CommEventText(unsigned errorWord);

}  // namespace pelcomm
