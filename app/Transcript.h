#pragma once
// A file that every event of a session is appended to: lines for people,
// or JSON Lines when the name ends in .jsonl.
#include <memory>
#include <optional>
#include <string>

#include "Event.h"

class TTranscript {
 public:
  // Opens (creates) the file for appending; nullptr with the reason in
  // Error when it cannot.
  static std::unique_ptr<TTranscript> Open(const std::string& Path, std::string& Error);
  ~TTranscript();
  TTranscript(const TTranscript&) = delete;
  TTranscript& operator=(const TTranscript&) = delete;

  // One append per event, so lines stay whole beside other writers. A
  // failed write is said once on standard error; the session goes on.
  void Write(const TEvent& Event);

  bool Json() const { return AsJson; }
  const std::string& Path() const { return Name; }

 private:
  TTranscript(std::string Path, int Fd, bool Json);

  std::string Name;
  int Fd;
  bool AsJson;
  bool Failed = false;
};

// The transcript a command line names, if it names one, either face: false,
// said on standard error, when it cannot be opened.
bool OpenNamedTranscript(const std::optional<std::string>& Path, std::unique_ptr<TTranscript>& Transcript);

// The form a name asks for: JSON Lines for a .jsonl name.
bool IsJsonLinesName(const std::string& Path);
