#pragma once
// What goes over the line to the reader and back, as events: both faces of
// the program send through here and hand it every delivered block, so the
// window's transcript and a command's output list the same things.
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "PelComm32.h"
#include "run/Event.h"

class TDialogue {
 public:
  using TSink = std::function<void(const TEvent&)>;

  explicit TDialogue(pelcomm::TPelComm32& Port);

  // Sinks see every event, in the order they are added.
  void AddSink(TSink Sink);

  // The component's SendData, with a '>' event first when the port is open
  // (on a closed port nothing goes out and nothing is listed). The event
  // comes before the call because the call's wait delivers the reply.
  bool Send(const void* Buffer, std::uint16_t Length);

  // A block from OnReceiveData: '<', or '!' for the component's line-error
  // text.
  void Received(const void* Buffer, std::uint16_t BufferLength);

  // Time since the dialogue was made, in ms.
  double Now() const;

 private:
  void Emit(const TEvent& Event) const;

  pelcomm::TPelComm32& Port;
  std::chrono::steady_clock::time_point Start;
  std::vector<TSink> Sinks;
};

// The component delivers line errors as text in the data's place; they
// begin with this.
inline constexpr char LineErrorPrefix[] = "Comm Event: ";
bool IsLineErrorText(const void* Buffer, std::size_t BufferLength);
