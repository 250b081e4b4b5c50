#pragma once
// Below the form: repeated rounds on the device and line chosen above it,
// with a live chart of every round's time and their histogram, the
// counters, and the picture saved on request. It runs on ports of its
// own, so the form's port stays the form's, and shows no box per round.
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "run/LineChoice.h"

class QChart;
class QChartView;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class TSoakRun;

// What a soak goes to: the device as the component opens it (empty for
// COM1's) and the line, or why it cannot start.
struct TSoakTarget {
  std::string Device;
  TLineChoice Line;
  QString Why;  // empty when it can
};

class TSoakRow : public QWidget {
  Q_OBJECT

 public:
  explicit TSoakRow(QWidget* Parent = nullptr);
  ~TSoakRow() override;

  // Asked at "start".
  std::function<TSoakTarget()> Target;
  // What the row has to say, for the status line.
  std::function<void(const QString& Note)> OnNote;

  QComboBox* CommandBox = nullptr;  // "check card", "read card"
  QComboBox* EndBox = nullptr;      // "rounds", "for"
  QLineEdit* AmountEdit = nullptr;  // a count, or a duration as --for takes it
  QLineEdit* IntervalEdit = nullptr;  // ms from start to start; empty or 0: at once
  QPushButton* StartButton = nullptr;  // "start" / "stop"
  QPushButton* SaveButton = nullptr;   // "save picture…"
  QLabel* Counters = nullptr;
  QChartView* TimesView = nullptr;
  QChartView* HistogramView = nullptr;

  bool Running() const;
  const TSoakRun* Run() const { return Soak.get(); }
  // What "save picture…" writes after its dialog: the reason it could not,
  // or empty.
  QString SavePicture(const QString& Path);

 private:
  void Start();
  void Stop();
  void Finished();
  void Changed();
  void Redraw();
  QString CountersText() const;

  std::unique_ptr<TSoakRun> Soak;
  QTimer* Pending = nullptr;  // one redraw at most every RedrawMs
  qint64 LastDrawMs = -1;
  QChart* Times = nullptr;
  QChart* Histogram = nullptr;
};
