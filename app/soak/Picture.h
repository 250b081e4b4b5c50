#pragma once
// A soak's picture (--plot) as the core sees it: the file's name checked
// before any round, and the drawing handed to the program, which links
// the GUI libraries the core does without.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "soak/Histogram.h"
#include "soak/ReducedSeries.h"

class QCoreApplication;

// Why Path cannot take a picture (it must end in .svg or .png); nothing
// when it can.
std::optional<std::string> PlotNameProblem(const std::string& Path);

struct TPictureReader {
  std::string Name;
  const TReducedSeries* Series = nullptr;
  const TTimeHistogram* Times = nullptr;
};

struct TPictureMaker {
  // The application object a command that draws runs in (one that can
  // draw without a display).
  std::function<QCoreApplication*(int& Argc, char** Argv)> MakeApplication;
  // Draws and writes the picture; what went wrong, or nothing.
  std::function<std::optional<std::string>(const std::string& Path, const std::string& Title,
                                           const std::vector<TPictureReader>& Readers)>
      Save;
};
