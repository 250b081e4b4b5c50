/*
 * Appends events to a named file, one line each, as JSON or text by the name's ending. Opening
 * yields an object or a reason; after that each write first checks that the file still exists,
 * then hands the line to the line output, whose failed state ends further checks.
 */
#include "run/Transcript.h"

#include "PlantedLink.h"
#include "ports/DeviceText.h"
#include "run/StandardError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool IsJsonLinesName(const std::string& Path) { return Path.ends_with(".jsonl"); }

bool OpenNamedTranscript(const std::optional<std::string>& Path, std::unique_ptr<TTranscript>& Transcript) {
  // No name is a success that leaves Transcript untouched.
  if (!Path) return true;
  std::string why;
  Transcript = TTranscript::Open(*Path, why);
  if (!Transcript) SayOnStandardErrorF("cardprobe: transcript %s: %s", ports::DeviceText(*Path).c_str(), why.c_str());
  return Transcript != nullptr;
}

std::unique_ptr<TTranscript> TTranscript::Open(const std::string& Path, std::string& Error) {
  // O_NONBLOCK: the open of a FIFO would wait for a reader, and its writes
  // for room; the description is ours alone.
  bool planted = false;
  const int fd =
      links::OpenUnlessPlanted(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666, planted);
  if (planted) {
    Error = links::PlantedLinkText;
    return nullptr;
  }
  if (fd < 0) {
    struct stat st;
    // A FIFO without a reader gives ENXIO here, but so can a device, hence the stat.
    const bool unread = errno == ENXIO && ::stat(Path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    Error = unread ? "a FIFO that nobody reads (start its reader first)" : std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<TTranscript>(new TTranscript(Path, fd, IsJsonLinesName(Path)));
}

TTranscript::TTranscript(std::string Path, int Fd, bool Json)
    : Name(std::move(Path)),
      Fd(Fd),
      AsJson(Json),
      Lines(std::make_unique<TLineOutput>("transcript " + ports::DeviceText(Name), TOutputDescriptor{Fd, true})) {}

TTranscript::~TTranscript() { CheckStillThere(); }

void TTranscript::CheckStillThere() {
  if (Lines->Failed()) return;
  struct stat st;
  // The open descriptor outlives the name, so a link count of 0 shows the removal; FIFOs and
  // devices are passed over.
  if (::fstat(Fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0)
    Lines->GiveUp("the file was removed while in use (it or its folder): what it held is gone");
}

void TTranscript::Write(const TEvent& Event) {
  CheckStillThere();
  Lines->Write((AsJson ? JsonLine(Event) : HumanLine(Event)) + '\n');
}
