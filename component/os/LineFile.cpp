#include "LineFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "Descriptor.h"
#include "PlantedLink.h"
#include "PipeWrite.h"

namespace pelcomm::os {

TStatus TLineFile::Open(const char* path) noexcept {
  Close();
  // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of
  // waiting for one, and writes to a full one fail instead of waiting.
  bool planted = false;
  int fd = KeepAboveStandard(
      links::OpenUnlessPlanted(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644, planted));
  if (fd < 0) return LastError(planted ? PlantedCall : "open");
  Fd = fd;
  // Only a FIFO can lose its reader; a file's writes need no guard.
  struct stat st {};
  Pipe = ::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode);
  return {};
}

void TLineFile::Close() noexcept {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
}

TResult<std::size_t> TLineFile::WriteLine(bool endTorn, const char* text, std::size_t length) noexcept {
  iovec pieces[3];
  int count = 0;
  if (endTorn) pieces[count++] = {const_cast<char*>("\n"), 1};
  pieces[count++] = {const_cast<char*>(text), length};
  pieces[count++] = {const_cast<char*>("\n"), 1};
  const ssize_t n = Pipe ? WriteWithoutSigpipe(Fd, pieces, count) : Retry([&] { return ::writev(Fd, pieces, count); });
  if (n < 0) return LastError("writev");
  return static_cast<std::size_t>(n);
}

}  // namespace pelcomm::os
