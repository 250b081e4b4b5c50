#include "window/StatusLine.h"

#include <QFontMetrics>
#include <QResizeEvent>

#include <algorithm>

QString TStatusParts::Text() const {
  QString text = Device + " — " + Line + " — " + State;
  if (!Runs.isEmpty()) text += ", but " + Runs;
  if (!Note.isEmpty()) text += " — " + Note;
  return text;
}

TStatusLine::TStatusLine(QWidget* Parent) : QLabel(Parent) {
  setObjectName("Status");
  setTextInteractionFlags(Qt::TextSelectableByMouse);
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void TStatusLine::Show(const TStatusParts& Parts) {
  Current = Parts;
  Full = Parts.Text();
  setToolTip(Full);
  Fit();
}

QSize TStatusLine::sizeHint() const { return {0, QLabel::sizeHint().height()}; }

QSize TStatusLine::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void TStatusLine::resizeEvent(QResizeEvent* Event) {
  QLabel::resizeEvent(Event);
  Fit();
}

// The device's name is cut first, to no less than a third of the line,
// so why an open failed stays in sight; then the whole at its end.
void TStatusLine::Fit() {
  const int room = contentsRect().width();
  if (room <= 0) {
    setText(Full.left(200));
    return;
  }
  const QFontMetrics metrics = fontMetrics();
  if (metrics.horizontalAdvance(Full) <= room) {
    setText(Full);
    return;
  }
  const QString rest = Full.mid(Current.Device.size());
  const int deviceRoom = std::max(room / 3, room - metrics.horizontalAdvance(rest));
  const QString device = metrics.elidedText(Current.Device, Qt::ElideRight, deviceRoom);
  setText(metrics.elidedText(device + rest, Qt::ElideRight, room));
}
