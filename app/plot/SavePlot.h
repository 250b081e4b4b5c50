#pragma once
// A soak's picture in a file: the round times over the run above their
// histogram, as SVG or PNG by the file's ending, drawn without a display.
#include <optional>
#include <string>
#include <vector>

#include "plot/SoakCharts.h"
#include "soak/Picture.h"

// Draws and writes the picture; what went wrong, or nothing. Needs a
// QApplication (the commands' comes from CommandPictures).
std::optional<std::string> SavePlot(const std::string& Path, const QString& Title,
                                    const std::vector<TChartReader>& Readers);


// What the commands draw --plot with.
TPictureMaker CommandPictures();
