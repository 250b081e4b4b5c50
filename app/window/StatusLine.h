#pragma once
// The line below the form, made of parts so each has one owner: what the
// next open goes to, the line's settings, the port's state, how the line
// really runs where that differs from what was asked, and a note said once.
// A text wider than the window is cut, the device's name first, whole in
// the tooltip: the window never widens for it.
#include <QLabel>
#include <QString>

struct TStatusParts {
  QString Device;  // "COM1 → /dev/pts/16, the virtual reader"
  QString Line;    // "9600 8N1"
  QString State;   // "closed", "open", or why an open failed or was refused
  QString Runs;    // while open: how the line runs where not as asked
  QString Note;    // said once: "your choices will not be kept: …"

  // "DEVICE — LINE — STATE[, but RUNS][ — NOTE]"
  QString Text() const;
};

class TStatusLine : public QLabel {
  Q_OBJECT

 public:
  explicit TStatusLine(QWidget* Parent = nullptr);

  void Show(const TStatusParts& Parts);
  const TStatusParts& Parts() const { return Current; }
  // The whole text; text() is what fits.
  QString FullText() const { return Full; }

  // As wide as the layout gives, never asking for more.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* Event) override;

 private:
  void Fit();

  TStatusParts Current;
  QString Full;
};
