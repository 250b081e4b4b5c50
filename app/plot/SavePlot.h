#pragma once
// A soak's picture in a file: the round times over the run above their
// histogram, as SVG or PNG by the file's ending, drawn without a display.
#include <optional>
#include <string>
#include <vector>

#include "plot/SoakCharts.h"
#include "soak/Picture.h"

// Draws and writes the picture; what went wrong, or nothing. Needs a
// QApplication (see TPictureApplication).
std::optional<std::string> SavePlot(const std::string& Path, const QString& Title,
                                    const std::vector<TChartReader>& Readers);

// Where no application object exists yet, one that draws offscreen, for
// the commands, which run without a display.
class QApplication;
class TPictureApplication {
 public:
  TPictureApplication();
  ~TPictureApplication();
  TPictureApplication(const TPictureApplication&) = delete;
  TPictureApplication& operator=(const TPictureApplication&) = delete;

 private:
  QApplication* Own = nullptr;
};

// What the commands draw --plot with.
TPictureMaker CommandPictures();
