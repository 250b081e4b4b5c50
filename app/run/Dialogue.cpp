/*
 * Stamps each block sent or received with the time since construction and passes it to the sinks,
 * synchronously and in order.
 */
#include "run/Dialogue.h"

#include <cstring>
#include <string_view>

// A steady clock keeps times from jumping when the system time is set.
TDialogue::TDialogue(pelcomm::TPelComm32& Port) : Port(Port), Start(std::chrono::steady_clock::now()) {}

void TDialogue::AddSink(TSink Sink) { Sinks.push_back(std::move(Sink)); }

double TDialogue::Now() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
}

// A sink must not call AddSink: growing the vector would invalidate this loop.
void TDialogue::Emit(const TEvent& Event) const {
  for (const TSink& sink : Sinks) sink(Event);
}

bool TDialogue::Send(const void* Buffer, std::uint16_t Length) {
  // The explicit length keeps 0 bytes, such as the one inside ReadCardCommand.
  if (Port.IsOpen()) Emit({Now(), '>', std::string(static_cast<const char*>(Buffer), Length)});
  return Port.SendData(Buffer, Length);
}

void TDialogue::Received(const void* Buffer, std::uint16_t BufferLength) {
  const char dir = IsLineErrorText(Buffer, BufferLength) ? '!' : '<';
  Emit({Now(), dir, std::string(static_cast<const char*>(Buffer), BufferLength)});
}

bool IsLineErrorText(const void* Buffer, std::size_t BufferLength) {
  return std::string_view(static_cast<const char*>(Buffer), BufferLength).starts_with(LineErrorPrefix);
}
