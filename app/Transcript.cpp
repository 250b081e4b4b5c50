/*
 * Appends a session's events to a named file through a descriptor the object owns until its
 * destructor; the name alone picks the format.
 */
#include "Transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Case matters: a name ending in .JSONL gets plain lines.
bool IsJsonLinesName(const std::string& Path) { return Path.ends_with(".jsonl"); }

bool OpenNamedTranscript(const std::optional<std::string>& Path, std::unique_ptr<TTranscript>& Transcript) {
  // No name is a success, with Transcript left as it was.
  if (!Path) return true;
  std::string why;
  Transcript = TTranscript::Open(*Path, why);
  if (!Transcript) std::fprintf(stderr, "cardprobe: transcript %s: %s\n", Path->c_str(), why.c_str());
  return Transcript != nullptr;
}

std::unique_ptr<TTranscript> TTranscript::Open(const std::string& Path, std::string& Error) {
  int fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    Error = std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<TTranscript>(new TTranscript(Path, fd, IsJsonLinesName(Path)));
}

TTranscript::TTranscript(std::string Path, int Fd, bool Json) : Name(std::move(Path)), Fd(Fd), AsJson(Json) {}

TTranscript::~TTranscript() { ::close(Fd); }

void TTranscript::Write(const TEvent& Event) {
  const std::string line = (AsJson ? JsonLine(Event) : HumanLine(Event)) + '\n';
  ssize_t n;
  // An interrupted write is repeated; a short one is not, as the rest could land behind another
  // writer's line.
  do {
    n = ::write(Fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size()) || Failed) return;
  // Silences later messages only; later events are still written.
  Failed = true;
  std::fprintf(stderr, "cardprobe: transcript %s: %s\n", Name.c_str(),
               n < 0 ? std::strerror(errno) : "short write");
}
