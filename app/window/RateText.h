#pragma once
// A rate as the window has it: typed into the rate box or kept from the
// last run. Digits only, 1 to ports::MaxRate; anything else is refused
// with the reason, before the line is touched.
#include <QString>

struct TRateText {
  unsigned Rate = 0;  // 0: not a rate
  QString Why;        // when not: "\"0\" is not a rate in bits per second (1 to 100000000)"
};

TRateText ParseRate(const QString& Text);

// A value as a message quotes it: in quotes, only its start when long (a
// kept value can be anything a file holds).
QString QuotedValue(const QString& Text);
