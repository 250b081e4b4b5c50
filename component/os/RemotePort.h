#pragma once
// A port on another machine behind a TCP connection: Telnet with the
// COM-PORT-OPTION, or a plain byte stream. Its handle is the socket; the
// state that goes with it is found by the handle, so the workers and the
// component keep passing descriptors as for a local line.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ComPortOption.h"
#include "Event.h"
#include "RemoteAddress.h"
#include "TelnetCodec.h"

namespace pelcomm::os {

class TRemotePort final : public telnet::TSink {
 public:
  // Connecting and each wait for the server's answers are bounded by this.
  static constexpr int OpenTimeoutMs = 3000;
  // How long a close waits for the server to end the connection too.
  static constexpr int CloseTimeoutMs = 1000;
  // How much a close takes from a server that keeps sending before it lets go.
  static constexpr std::size_t CloseDrainBytes = 4096;

  // Connects and, for Telnet, agrees on BINARY, SUPPRESS-GO-AHEAD and the
  // COM-PORT-OPTION. The handle, or -1 with errno.
  static int Open(const std::string& name);
  // The port behind a handle; nullptr for any other descriptor.
  static std::shared_ptr<TRemotePort> Find(int fd);
  // Sends what is still queued if it can go at once, ends the connection
  // and waits (bounded) for the server to end it too, then closes; false
  // when the handle is no remote port.
  static bool Close(int fd);

  bool IsComPort() const { return Kind == TRemoteKind::ComPort; }
  // Sends the line settings and the line-state mask and waits for the four
  // settings to be answered. A plain stream has no settings: true.
  bool Configure(const comport::TSettings& settings);
  // PURGE-DATA for the server's buffers; nothing to do on a plain stream.
  bool Purge(bool rx, bool tx);

  // The receive worker's side. Reads up to size bytes into buffer and
  // decodes them there: >0 bytes read (data says how many data bytes they
  // gave, errors gets the CE_* bits of a line-state report), 0 end of
  // stream, -1 errno (EAGAIN: nothing now). A read ends right after a
  // line-state report with an error: the data before it are in this read,
  // what follows is kept for the next (HasAhead).
  ssize_t Read(std::uint8_t* buffer, std::size_t size, std::size_t& data, unsigned& errors);
  bool HasAhead() const { return AheadAt < AheadEnd; }

  // The transmit worker's side. Takes bytes when nothing of ours is still
  // waiting to go and the server has not asked us to hold: how many were
  // taken, or -1 with errno (EAGAIN: not now).
  ssize_t Put(const std::uint8_t* data, std::size_t count);
  // Sends what is queued as far as the connection takes it; false (errno)
  // when the connection failed.
  bool Flush();
  bool HasOutput() const;   // queued bytes wait for room
  bool HeldByServer() const;  // the server asked us to stop sending data
  int ResumeFd() const { return Resumed->Fd(); }  // readable while not held

  TRemotePort(int fd, TRemoteKind kind, std::unique_ptr<TEvent> resumed);
  ~TRemotePort() override = default;

 private:
  void OnOption(std::uint8_t verb, std::uint8_t option) override;
  void OnSubnegotiation(std::uint8_t option, const std::uint8_t* data, std::size_t size) override;

  bool Negotiate();
  // Reads and answers the server until done() or the deadline; data that
  // arrives meanwhile predates the settings and is dropped, as a local
  // line flushes its input when set up.
  template <class TDone>
  bool AwaitServer(TDone done, std::int64_t deadlineMs);
  void Queue(const std::vector<std::uint8_t>& bytes);
  bool FlushLocked();

  const int Fd;
  const TRemoteKind Kind;

  // Read side: the open, then the receive worker alone.
  telnet::TDecoder Decoder;
  struct TOptionState {
    bool On = false, Asked = false;
  };
  TOptionState Ours[3];    // BINARY, SUPPRESS-GO-AHEAD, COM-PORT-OPTION
  TOptionState Theirs[2];  // BINARY, SUPPRESS-GO-AHEAD
  void Settle(TOptionState& side, bool on, std::uint8_t agree, std::uint8_t refuse, std::uint8_t option);
  std::vector<std::uint8_t> Replies;  // answers found in the current read
  // Read, not yet decoded: what came after a report.
  static constexpr std::size_t AheadSize = 4096;
  std::uint8_t Ahead[AheadSize];
  std::size_t AheadAt = 0, AheadEnd = 0;
  bool ComPortRefused = false;
  std::int64_t OpenDeadlineMs = 0;  // the whole open's, on MonotonicMs
  unsigned Answered = 0;
  unsigned ReadErrors = 0;

  // Write side: shared by the workers and the component.
  mutable std::mutex Lock;
  std::vector<std::uint8_t> Out;  // whole Telnet units, sent from OutSent on
  std::size_t OutSent = 0;
  bool Held = false;
  std::unique_ptr<TEvent> Resumed;
};

}  // namespace pelcomm::os
