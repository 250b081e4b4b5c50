#pragma once
// A pseudo-terminal pair: the test holds the master, the component opens the
// slave through PELCOMM_COMn.
#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

class TPtyPair {
 public:
  TPtyPair();   // ADD_FAILURE when the system has no pseudo-terminal
  ~TPtyPair();  // closes the master and restores PELCOMM_COMn it changed
  TPtyPair(const TPtyPair&) = delete;
  TPtyPair& operator=(const TPtyPair&) = delete;

  const std::string& SlavePath() const { return Slave; }
  int Master() const { return MasterFd; }
  // Points PELCOMM_COM<n> at the slave for this pair's lifetime.
  void BindCom(int n);

  void Write(const void* data, std::size_t count);  // all of it, or ADD_FAILURE
  void Write(const std::vector<unsigned char>& bytes) { Write(bytes.data(), bytes.size()); }
  // Reads until count bytes have arrived or the deadline passes.
  std::vector<unsigned char> ReadExactly(std::size_t count, std::chrono::milliseconds deadline);
  // Everything that arrives within the given quiet time.
  std::vector<unsigned char> ReadAvailable(std::chrono::milliseconds quiet);
  void CloseMaster();

 private:
  int MasterFd = -1;
  std::string Slave;
  std::vector<std::pair<std::string, std::string>> Restore;
};

// Points an environment variable at a value while in scope.
class TScopedEnv {
 public:
  TScopedEnv(const char* name, const std::string& value);
  ~TScopedEnv();

 private:
  std::string Name, Old;
  bool HadOld;
};

// Count of this process's open descriptors (from /proc/self/fd).
std::size_t OpenDescriptorCount();
// Their numbers.
std::set<int> OpenDescriptors();
// Count of this process's live threads (from /proc/self/task).
std::size_t ThreadCount();

}  // namespace testsupport
