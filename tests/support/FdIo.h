#pragma once
// Writing and reading one end of a line with deadlines, for any descriptor
// a test holds (a pseudo-terminal's master, a device side it opened itself).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// All of it, waiting for room when the line is full; ADD_FAILURE otherwise.
void WriteAll(int fd, const void* data, std::size_t count);
// Until count bytes have arrived or the deadline passes.
std::vector<unsigned char> ReadExactly(int fd, std::size_t count, std::chrono::milliseconds deadline);
// Whatever arrives until the line has been quiet for the given time.
std::vector<unsigned char> ReadUntilQuiet(int fd, std::chrono::milliseconds quiet);
// The next line (without its newline) from fd, keeping what follows it in
// pending; nothing at the deadline or the end of the stream.
std::optional<std::string> ReadLine(int fd, std::string& pending, std::chrono::milliseconds deadline);

}  // namespace testsupport
