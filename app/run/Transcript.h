#pragma once
// A file that every event of a session is appended to: lines for people,
// or JSON Lines when the name ends in .jsonl.
#include <memory>
#include <optional>
#include <string>

#include "run/Event.h"
#include "run/LineOutput.h"

class TTranscript {
 public:
  // Opens (creates) the file for appending, never waiting: a FIFO that
  // nobody reads is refused. nullptr with the reason in Error when it
  // cannot.
  static std::unique_ptr<TTranscript> Open(const std::string& Path, std::string& Error);
  TTranscript(const TTranscript&) = delete;
  TTranscript& operator=(const TTranscript&) = delete;

  // One line per event, written as the file takes it (see TLineOutput): a
  // failure is said once on standard error and nothing more is written.
  void Write(const TEvent& Event);
  // A file removed while in use (itself, or with its folder) takes every
  // line and keeps none: that is a failure of the output, found at each
  // write and here, at the end of a run.
  void CheckStillThere();
  ~TTranscript();

  bool Json() const { return AsJson; }
  const std::string& Path() const { return Name; }
  TLineOutput& Output() { return *Lines; }

 private:
  TTranscript(std::string Path, int Fd, bool Json);

  std::string Name;
  int Fd;
  bool AsJson;
  std::unique_ptr<TLineOutput> Lines;
};

// The transcript a command line names, if it names one, either face: false,
// said on standard error, when it cannot be opened.
bool OpenNamedTranscript(const std::optional<std::string>& Path, std::unique_ptr<TTranscript>& Transcript);

// The form a name asks for: JSON Lines for a .jsonl name.
bool IsJsonLinesName(const std::string& Path);
