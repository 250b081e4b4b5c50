#pragma once
// A soak's two pictures as charts: every round's time over the run (the
// shortest and longest of each column, failures marked by verdict under
// the curves) and a histogram of the round times with p50 and p99 marked;
// one series per reader. The window shows them live, --plot saves them.
#include <QString>

#include <vector>

#include "soak/Histogram.h"
#include "soak/ReducedSeries.h"

class QChart;

struct TChartReader {
  QString Name;
  const TReducedSeries* Series = nullptr;
  const TTimeHistogram* Times = nullptr;
};

// Both fill a chart anew, so the window can redraw the same one as rounds
// come; the chart keeps nothing of the readers.
void DrawRoundTimes(QChart& Chart, const std::vector<TChartReader>& Readers);
void DrawHistogram(QChart& Chart, const std::vector<TChartReader>& Readers);

// At most about this many failure marks in a picture, shared among the
// readers and verdicts that have failures (each at least MinMarkColumns):
// readers failing every round of a day's soak still make a small file.
inline constexpr std::size_t MostMarks = 1000;
inline constexpr std::size_t MinMarkColumns = 16;
// Bars of the histogram.
inline constexpr std::size_t HistogramBars = 60;
