/*
 * Fills a chart the caller owns with either the round times over the run or their distribution.
 * Each drawing function first clears the chart, then works out its ranges, makes the axes and
 * attaches the series to them, so the same chart can be drawn again. A reader's place in the
 * vector picks its colour in both charts and its row of failure marks in the first. Ownership of
 * series and axes passes to the chart as they are added.
 */
#include "plot/SoakCharts.h"

#include <QtCharts/QAreaSeries>
#include <QtCharts/QChart>
#include <QtCharts/QLegend>
#include <QtCharts/QLineSeries>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Readers' colours, told apart also in grey.
QColor ReaderColour(std::size_t I) {
  static const std::array<QColor, 8> colours{QColor(0x1f, 0x77, 0xb4), QColor(0x2c, 0xa0, 0x2c),
                                             QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b),
                                             QColor(0x17, 0xbe, 0xcf), QColor(0xbc, 0xbd, 0x22),
                                             QColor(0x7f, 0x7f, 0x7f), QColor(0xe3, 0x77, 0xc2)};
  // Colours repeat after eight: the ninth reader gets the first one's.
  return colours[I % colours.size()];
}

struct TMark {
  QColor Colour;
  QScatterSeries::MarkerShape Shape;
};

// DrawRoundTimes skips Pass, so the black circle at the end is only a fallback.
TMark MarkOf(ERoundVerdict Verdict) {
  switch (Verdict) {
    case ERoundVerdict::NoReply: return {QColor(0xd6, 0x27, 0x28), QScatterSeries::MarkerShapeRectangle};
    case ERoundVerdict::WrongStatus: return {QColor(0xff, 0x7f, 0x0e), QScatterSeries::MarkerShapeCircle};
    case ERoundVerdict::NoStatus: return {QColor(0x99, 0x33, 0x99), QScatterSeries::MarkerShapeCircle};
    case ERoundVerdict::LineError: return {QColor(0xe0, 0x10, 0x80), QScatterSeries::MarkerShapeRectangle};
    case ERoundVerdict::LostLine: return {QColor(0x20, 0x20, 0x20), QScatterSeries::MarkerShapeRectangle};
    case ERoundVerdict::Pass: break;
  }
  return {Qt::black, QScatterSeries::MarkerShapeCircle};
}

// The run's time in the unit a person reads it in.
struct TTimeUnit {
  double Ms;
  const char* Name;
};
// The limits belong to the smaller unit: exactly two minutes is still shown as 120 s, exactly two
// hours as 120 min.
TTimeUnit UnitFor(double SpanMs) {
  if (SpanMs <= 120'000) return {1000, "s"};
  if (SpanMs <= 2 * 3'600'000.0) return {60'000, "min"};
  return {3'600'000, "h"};
}

// removeAllSeries deletes the series, but removeAxis hands the axis back, so it is deleted here.
void Clear(QChart& Chart) {
  Chart.removeAllSeries();
  for (QAbstractAxis* axis : Chart.axes()) {
    Chart.removeAxis(axis);
    delete axis;
  }
}

QValueAxis* Axis(QChart& Chart, Qt::Alignment Where, const QString& Title, double From, double To) {
  auto* axis = new QValueAxis;
  axis->setTitleText(Title);
  axis->setRange(From, To);
  axis->setLabelFormat("%g");
  // This may move the ends of the range outwards, so code that needs the real top asks the axis
  // for it.
  axis->applyNiceNumbers();
  Chart.addAxis(axis, Where);
  return axis;
}

// The series must be in the chart, as the axes already are, before it can be attached to them.
void Attach(QChart& Chart, QAbstractSeries* Series, QValueAxis* X, QValueAxis* Y) {
  Chart.addSeries(Series);
  Series->attachAxis(X);
  Series->attachAxis(Y);
}

// Leaves 8% above the tallest bar; the 1 keeps the axis from having no height.
double NiceCeiling(double V) { return V > 0 ? V * 1.08 : 1; }

}  // namespace

void DrawRoundTimes(QChart& Chart, const std::vector<TChartReader>& Readers) {
  Clear(Chart);
  Chart.setTitle("Round time of every round");
  double spanMs = 0, lowMs = 0, topMs = 0;
  // Until a timed column is seen the extremes hold no real value; taking the starting 0 into min
  // would pin the low end at 0.
  bool timed = false;
  for (const TChartReader& r : Readers) {
    spanMs = std::max(spanMs, r.Series->WidthMs() * static_cast<double>(r.Series->Columns().size()));
    for (const auto& c : r.Series->Columns())
      if (c.Timed) {
        lowMs = timed ? std::min(lowMs, static_cast<double>(c.MinMs)) : c.MinMs;
        topMs = timed ? std::max(topMs, static_cast<double>(c.MaxMs)) : c.MaxMs;
        timed = true;
      }
  }
  // The round times fill the chart above a strip for the failure marks, a
  // row per reader: what a soak looks for is in the spread, not in the
  // quiet time every round shares.
  const double spread = std::max(topMs - lowMs, 1.0);
  // With times from 200 to 300 ms the strip is 40 high and the axis is asked for 160 to 305. Marks
  // start at 196, and two readers get rows 16 apart, at 196 and 180. The spread is at least 1, so
  // equal times still leave a strip.
  const double strip = spread * 0.4;
  const TTimeUnit unit = UnitFor(spanMs);
  QValueAxis* x = Axis(Chart, Qt::AlignBottom, QString("time since the start (%1)").arg(unit.Name), 0,
                       std::max(spanMs, 1.0) / unit.Ms);
  QValueAxis* y = Axis(Chart, Qt::AlignLeft, "round time (ms)", std::max(0.0, lowMs - strip), topMs + spread * 0.05);
  const double stripTop = lowMs - strip * 0.1, rowStep = strip * 0.8 / static_cast<double>(std::max<std::size_t>(Readers.size(), 1));

  // Each reader a band from the shortest to the longest round of a column.
  for (std::size_t i = 0; i < Readers.size(); ++i) {
    const TChartReader& r = Readers[i];
    auto* upper = new QLineSeries;
    auto* lower = new QLineSeries;
    const auto& columns = r.Series->Columns();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (!columns[c].Timed) continue;
      // A column is drawn at its middle: with columns of 1000 ms, the one at index 2 stands at 2.5
      // s. Untimed columns add no point to either edge, so the band runs straight across them.
      const double t = (static_cast<double>(c) + 0.5) * r.Series->WidthMs() / unit.Ms;
      upper->append(t, columns[c].MaxMs);
      lower->append(t, columns[c].MinMs);
    }
    auto* band = new QAreaSeries(upper, lower);
    // The band does not own its edges; they go with it.
    upper->setParent(band);
    lower->setParent(band);
    band->setName(r.Name);
    QColor fill = ReaderColour(i);
    band->setPen(QPen(fill, 1.2));
    // The outline took the solid colour already; only the filling is translucent, so overlapping
    // bands show through.
    fill.setAlpha(90);
    band->setBrush(fill);
    Attach(Chart, band, x, y);
  }

  // Failures as marks in a row of their own per reader, below the round
  // times, at the time they happened; a column's failures of one verdict
  // are one mark.
  std::size_t kinds = 0;  // readers and verdicts with failures
  for (const TChartReader& r : Readers)
    for (ERoundVerdict verdict : AllVerdicts) {
      if (verdict == ERoundVerdict::Pass) continue;
      for (const auto& c : r.Series->Columns())
        if (c.ByVerdict[IndexOf(verdict)]) {
          ++kinds;
          break;
        }
    }
  // The marks allowed are shared among the reader and verdict pairs that have failures, but no
  // pair goes below MinMarkColumns.
  const std::size_t markColumns = std::max(MinMarkColumns, MostMarks / std::max<std::size_t>(kinds, 1));
  for (ERoundVerdict verdict : AllVerdicts) {
    if (verdict == ERoundVerdict::Pass) continue;
    std::uint64_t total = 0;
    auto* marks = new QScatterSeries;
    for (std::size_t i = 0; i < Readers.size(); ++i) {
      const TChartReader& r = Readers[i];
      const auto& columns = r.Series->Columns();
      // Rounded up, so the groups never exceed markColumns: 1000 columns with room for 300 give
      // groups of 4, hence 250.
      const std::size_t group = std::max<std::size_t>(1, (columns.size() + markColumns - 1) / markColumns);
      const double row = stripTop - rowStep * static_cast<double>(i);
      for (std::size_t from = 0; from < columns.size(); from += group) {
        std::uint64_t n = 0;
        for (std::size_t c = from; c < std::min(columns.size(), from + group); ++c)
          n += columns[c].ByVerdict[IndexOf(verdict)];
        if (!n) continue;
        total += n;
        // Side by side within the group, so verdicts at one time all show.
        const double slot = 0.5 + (static_cast<double>(IndexOf(verdict)) - 3) * 0.15;
        // The verdict at index 3 sits mid-group, its neighbours 0.15 of a group away. Index 1 has
        // slot 0.2, so in a group of 4 from column 8 its mark is at 8.8 columns.
        const double t = (static_cast<double>(from) + static_cast<double>(group) * slot) * r.Series->WidthMs() / unit.Ms;
        marks->append(t, row);
      }
    }
    // Not yet added to the chart, so an empty series is still ours to delete, and the legend names
    // only verdicts that occurred.
    if (!total) {
      delete marks;
      continue;
    }
    const TMark mark = MarkOf(verdict);
    marks->setName(QString("%1 (%2)").arg(VerdictName(verdict)).arg(total));
    marks->setMarkerShape(mark.Shape);
    marks->setMarkerSize(7);
    marks->setColor(mark.Colour);
    marks->setBorderColor(mark.Colour);
    Attach(Chart, marks, x, y);
  }
  Chart.legend()->setAlignment(Qt::AlignRight);
}

void DrawHistogram(QChart& Chart, const std::vector<TChartReader>& Readers) {
  Clear(Chart);
  // All readers are merged first, so that they share one range and one pair of percentiles.
  TTimeHistogram all;
  for (const TChartReader& r : Readers) all.Merge(*r.Times);
  const double p50 = all.Percentile(0.50), p99 = all.Percentile(0.99);
  // A few stragglers would squeeze everyone else into one bar: beyond
  // three times p99 they are counted in the last bar.
  const double from = all.Min();
  double to = all.Max();
  bool clipped = false;
  // With a minimum of 200, p99 of 250 and maximum of 5000 ms, the axis ends at 250 + 2 * 50 = 350.
  // When p99 equals the minimum that formula would leave no width, so nothing is cut.
  if (all.Count() && to > 3 * p99 && p99 > from) {
    to = p99 + 2 * (p99 - from);
    clipped = to < all.Max();
  }
  // Equal times, or none, would make the bar width 0 and the division below meaningless.
  if (to - from < 0.06) to = from + 0.06;
  const double width = (to - from) / HistogramBars;
  Chart.setTitle(clipped ? QString("Round times (the last bar holds those beyond %1 ms)").arg(to, 0, 'f', 1)
                         : QString("Round times"));

  std::vector<std::vector<std::uint64_t>> bars(Readers.size(), std::vector<std::uint64_t>(HistogramBars, 0));
  std::uint64_t most = 1;
  for (std::size_t i = 0; i < Readers.size(); ++i) {
    for (const TTimeHistogram::TBucket& b : Readers[i].Times->Buckets()) {
      const double middle = b.FromMs + b.WidthMs / 2;
      // A bucket goes whole into the bar that holds its middle: with 2 ms bars from 200, one from
      // 203 to 204 falls in bar 1. The clamp puts what lies beyond the range into the end bars.
      const auto at = static_cast<std::size_t>(std::clamp((middle - from) / width, 0.0, double(HistogramBars - 1)));
      bars[i][at] += b.Count;
    }
    most = std::max(most, *std::max_element(bars[i].begin(), bars[i].end()));
  }
  QValueAxis* x = Axis(Chart, Qt::AlignBottom, "round time (ms)", from, to);
  QValueAxis* y = Axis(Chart, Qt::AlignLeft, "rounds", 0, NiceCeiling(static_cast<double>(most)));

  for (std::size_t i = 0; i < Readers.size(); ++i) {
    auto* steps = new QLineSeries;
    steps->setName(Readers[i].Name);
    // Two points a bar draw its flat top; the extra points at 0 close the outline at both ends.
    steps->append(from, 0);
    for (std::size_t b = 0; b < HistogramBars; ++b) {
      const double left = from + width * static_cast<double>(b);
      const auto count = static_cast<double>(bars[i][b]);
      steps->append(left, count);
      steps->append(left + width, count);
    }
    steps->append(to, 0);
    steps->setPen(QPen(ReaderColour(i), 1.5));
    Attach(Chart, steps, x, y);
  }
  // Without rounds there are no percentiles to mark.
  if (!all.Count()) return;
  const QString whose = Readers.size() > 1 ? QStringLiteral(" (all readers)") : QString();
  for (const auto& [value, name, style, colour] : {std::tuple{p50, "p50", Qt::DashLine, QColor(Qt::black)}, std::tuple{p99, "p99", Qt::DotLine, QColor(0xb0, 0x10, 0x10)}}) {
    auto* line = new QLineSeries;
    line->setName(QString("%1%2: %3 ms").arg(name, whose).arg(value, 0, 'f', 2));
    line->append(value, 0);
    // Up to the axis's own top, which the rounding to nice numbers may have raised.
    line->append(value, y->max());
    line->setPen(QPen(colour, 1.5, style));
    Attach(Chart, line, x, y);
  }
  Chart.legend()->setAlignment(Qt::AlignRight);
}
