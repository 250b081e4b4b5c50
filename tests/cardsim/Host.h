#pragma once
// The program's end of the line, reduced to what the tests need: opens the
// reader's device side raw and talks to it with deadlines.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace cardsimtest {

using TBytes = std::vector<std::uint8_t>;

class THost {
 public:
  explicit THost(const std::string& path);  // ADD_FAILURE if it cannot open
  ~THost() { Close(); }
  THost(const THost&) = delete;
  THost& operator=(const THost&) = delete;

  int Fd() const { return FdValue; }
  void Write(const TBytes& bytes);
  // Until count bytes have arrived or the deadline passes.
  TBytes ReadExactly(std::size_t count, std::chrono::milliseconds deadline);
  // Whatever arrives until the line has been quiet for the given time.
  TBytes ReadAvailable(std::chrono::milliseconds quiet);
  void Close();

 private:
  int FdValue = -1;
};

}  // namespace cardsimtest
