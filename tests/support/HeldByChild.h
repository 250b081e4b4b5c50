#pragma once
// Another program holding a device: a child process opens it the way the
// component does and keeps it until the test lets it go.
#include <sys/types.h>

#include <string>

namespace testsupport {

class THeldByChild {
 public:
  explicit THeldByChild(const std::string& path);
  ~THeldByChild() { Release(); }
  THeldByChild(const THeldByChild&) = delete;
  THeldByChild& operator=(const THeldByChild&) = delete;

  // True once the child has the device open (waits up to 5 s).
  bool Holding() const { return Opened; }
  // Lets the child close the device and end, and reaps it.
  void Release();

 private:
  pid_t Child = -1;
  int ReleaseFd = -1;
  bool Opened = false;
};

}  // namespace testsupport
