#include "window/StatusLine.h"

#include <QFontMetrics>
#include <QResizeEvent>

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

void TStatusLine::Fit() {
  const int room = contentsRect().width();
  setText(room > 0 ? fontMetrics().elidedText(Full, Qt::ElideRight, room) : Full.left(200));
}
