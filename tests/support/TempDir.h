#pragma once
// A directory of the test's own under /tmp, removed with everything in it.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace testsupport {

class TTempDir {
 public:
  TTempDir() {
    char name[] = "/tmp/cardprobe-test-XXXXXX";
    if (::mkdtemp(name)) Path = name;
  }
  ~TTempDir() {
    std::error_code ignored;
    if (!Path.empty()) std::filesystem::remove_all(Path, ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  // A path inside the directory.
  std::string operator/(const std::string& name) const { return (Path / name).string(); }

  std::filesystem::path Path;  // empty when none could be made
};

}  // namespace testsupport
