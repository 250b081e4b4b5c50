#pragma once
// A device's name is bytes, as the kernel has it; shown, it is UTF-8 text
// that gives them back. Text stays as it is; each byte that is not part
// of valid UTF-8, a control character (C0, DEL, C1, the line and paragraph
// separators) and a backslash are written \xNN, two lower-case hex digits.
// So no two names look alike, a line stays one line, and `printf '%b'`
// gives the bytes back. The same for file names said in a message.
#include <string>
#include <string_view>

namespace ports {

// "/tmp/caf\xe9" for the bytes /tmp/caf<E9>; "/tmp/café" for UTF-8.
std::string DeviceText(std::string_view Name);
// DeviceText as a JSON string, quotes included: valid UTF-8 JSON.
std::string DeviceJson(std::string_view Name);
// The bytes a shown (or typed) name spells: \xNN is that byte, anything
// else is as it stands. DeviceBytes(DeviceText(n)) == n for every n.
std::string DeviceBytes(std::string_view Text);

}  // namespace ports
