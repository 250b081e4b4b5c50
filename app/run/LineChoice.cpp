/*
 * Turns the line settings a user asked for into the form the component takes and into readable
 * text. A rate sits in one of two fields, the table's entry or a plain number, and the number wins
 * whenever it is not zero.
 */
#include "run/LineChoice.h"

#include <iterator>

#include "ports/LineRate.h"

// The letters stand in the enumerators' order; the modulo keeps an odd value inside the string.
char ParityLetter(pelcomm::TvParity Parity) { return "NOEMS"[static_cast<unsigned>(Parity) % 5]; }

const char* StopBitsText(pelcomm::TvStopBits StopBits) {
  static const char* const texts[] = {"1", "1.5", "2"};
  return texts[static_cast<unsigned>(StopBits) % 3];
}

void TLineChoice::SetRate(unsigned Bps) {
  // Both fields start afresh, so a number left by an earlier call cannot override a table rate.
  BaudRate = pelcomm::TvBaudRate::___9600;
  BitsPerSecond = 0;
  for (std::size_t i = 0; i < std::size(pelcomm::BaudRates); ++i)
    if (pelcomm::BaudRates[i] == Bps) {
      // The index becomes the enumerator, so the table and the enum must keep the same order.
      BaudRate = static_cast<pelcomm::TvBaudRate>(i);
      return;
    }
  if (Bps > 0) BitsPerSecond = Bps;
}

unsigned TLineChoice::Rate() const { return BitsPerSecond ? BitsPerSecond : pelcomm::RateOf(BaudRate); }

std::string TLineChoice::Text(const ports::TLineRate* Runs) const {
  const std::string rate = Runs && !Runs->Note.empty() ? "about " + std::to_string(static_cast<unsigned>(Runs->Runs))
                                                       : std::to_string(Rate());
  return rate + ' ' + std::to_string(pelcomm::ByteSizeOf(DataBits)) + ParityLetter(Parity) + StopBitsText(StopBits);
}

void TLineChoice::ApplyTo(pelcomm::TPelComm32& Port, const std::string& ResolvedDevice) const {
  Port.Device = ResolvedDevice;
  Port.CommPort = pelcomm::TvCommPort::Com1;
  Port.BaudRate = BaudRate;
  Port.BitsPerSecond = BitsPerSecond;
  Port.Parity = Parity;
  Port.DataBits = DataBits;
  Port.StopBits = StopBits;
}
