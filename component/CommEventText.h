#pragma once
// The text the receive worker posts for a line error. Free of Qt, so the
// fuzz targets build it on its own.
#include <cstddef>
#include <string>

namespace pelcomm {

// "Comm Event: " + description + ", EvtMask = " + the error word.
std::string CommEventText(unsigned errorWord);
// The same into out, cut to size - 1 characters and ended by a 0, without
// allocating; the number of characters.
std::size_t CommEventText(unsigned errorWord, char* out, std::size_t size) noexcept;

}  // namespace pelcomm
