/*
 * Turns the text of a rate into a number, or into 0 with a reason that quotes it.
 */
#include "window/RateText.h"

#include "ports/LineRate.h"

TRateText ParseRate(const QString& Text) {
  const QString range = QString("in bits per second (1 to %1)").arg(ports::MaxRate);
  if (Text.isEmpty()) return {0, "no rate: type one " + range};
  bool digits = true;
  for (QChar c : Text) digits = digits && c >= '0' && c <= '9';
  bool ok = false;
  // Nineteen digits always fit in 64 bits; longer text, even mere leading zeros, leaves ok false
  // and is refused.
  const qulonglong rate = digits && Text.size() <= 19 ? Text.toULongLong(&ok) : 0;
  if (!ok || rate == 0 || rate > ports::MaxRate) {
    return {0, QuotedValue(Text) + " is not a rate " + range};
  }
  return {static_cast<unsigned>(rate), {}};
}

QString QuotedValue(const QString& Text) { return "\"" + (Text.size() > 24 ? Text.left(24) + "…" : Text) + "\""; }
