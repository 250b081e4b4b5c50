#pragma once
// What the two kinds of remote port share: a TCP connection to the
// server, read by the receive worker, and the bytes queued for it, which
// the workers and the component send in whole pieces.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "../CommDevice.h"

namespace pelcomm::os {

class TRemoteDevice : public TCommDevice {
 public:
  // The whole open, from the first connect to the last answer of the
  // settings, is bounded by this, however the server paces its answers.
  static constexpr int OpenTimeoutMs = 3000;
  // How long a close waits for the server to end the connection too, and
  // how much it takes from a server that keeps sending before it lets go.
  // A server answers an orderly end at once; one that does not is not
  // waited for past this.
  static constexpr int CloseTimeoutMs = 90;
  static constexpr std::size_t CloseDrainBytes = 4096;
  // What one Receive reads at most, Telnet or data, before the wait looks
  // at the stop signal again.
  static constexpr std::size_t TurnBytes = 64 * 1024;

  ~TRemoteDevice() override;

  int Handle() const override { return Fd; }
  bool IsCommDevice() const override { return true; }
  // No line of ours to read the settings from.
  TStatus GetCommState(TCommState&) override { return TError{ENOTTY, "tcgetattr"}; }

  // Decodes into the block itself: no more raw bytes than the block has
  // room for, as decoding only shrinks. A line-state report stands where it
  // came, each its own text: after the bytes before it, before those after.
  void Receive(TReceiveState& read, bool ready) override;
  bool HasInput(const TReceiveState& read) const override;
  // Our own answers to the server go out from the receive worker's wait
  // when the connection had no room for them at once.
  short InputEvents() const override;
  void InputWritable() override { Flush(); }
  // Bytes count as written once they have left for the connection, so a
  // block is whole on its way before the next one starts, and a server
  // that stops reading holds the write like a full line.
  TResult<TIoStart> Write(const std::uint8_t* data, std::size_t count, std::size_t& written) override;

  // Sends what is still queued if it can go at once, ends the connection
  // and waits (bounded) for the server to end it too, then closes.
  void Close() override;
  // Ends the connection at once, so that the server frees its line for the
  // next client; the socket stays until the object goes.
  TStatus Retire() override;

 protected:
  explicit TRemoteDevice(int fd) : Fd(fd) {}

  // What the connection carries of count raw bytes: the data bytes, into
  // out, which has room for count (errors gets the CE_* bits of what the
  // server reported). A decoder may end right after a line-state report
  // with an error: taken says how many bytes went, and the rest comes
  // again in the next read.
  virtual std::size_t Decode(const std::uint8_t* in, std::size_t count, std::uint8_t* out, unsigned& errors,
                             std::size_t& taken) = 0;
  // After each piece decoded, and at the end of a turn (done): a decoder
  // that keeps answers of its own sends them here.
  virtual void Decoded(bool /*done*/) {}
  // Puts up to count data bytes into Out as the connection carries them;
  // how many were taken.
  virtual std::size_t Frame(const std::uint8_t* data, std::size_t count) = 0;

  // One read from the connection, decoded into buffer: the raw bytes taken
  // (0: the server ended the connection); data says how many data bytes
  // they gave. The connection is read a turn's worth at a time, and what
  // the buffer had no room for is decoded first the next time (HasAhead).
  TResult<std::size_t> ReadConnection(std::uint8_t* buffer, std::size_t size, std::size_t& data,
                                      unsigned& errors);
  bool HasAhead() const { return AheadAt < AheadEnd; }
  // Queues bytes of our own and sends what it can now.
  void Queue(const std::vector<std::uint8_t>& bytes);
  TStatus Flush();
  TStatus FlushLocked();
  bool HasOutput() const;

  int Fd;
  // The write side, shared by the workers and the component.
  mutable std::mutex Lock;
  std::vector<std::uint8_t> Out;  // whole units, sent from OutSent on
  std::size_t OutSent = 0;
  bool Held = false;  // the server asked us to stop sending data
  std::int64_t OpenDeadlineMs = 0;  // the open's, on MonotonicMs

 private:
  TResult<std::size_t> Put(const std::uint8_t* data, std::size_t count);
  std::size_t Queued = 0;  // bytes of the transmit worker's block in Out, not yet sent

  // Read side, the receive worker's alone (the open's before it). Raw
  // bytes read and not yet decoded: one system call takes as much as a
  // turn, so a storm of Telnet costs a call per 64 KiB, not per block.
  static constexpr std::size_t AheadSize = TurnBytes;
  std::uint8_t Ahead[AheadSize];
  std::size_t AheadAt = 0, AheadEnd = 0;
  bool Drained = false;  // the last recv took all the connection had
  void ReceiveTurn(TReceiveState& read);
  // A report that found data in the block or a text not yet taken: it
  // waits for those, and holds further reading back meanwhile.
  unsigned Later = 0;
  void PlaceLater(TReceiveState& read);
};

// rfc2217://HOST:PORT or socket://HOST:PORT, connected (and, for the
// former, agreed on) within OpenTimeoutMs.
TOpenResult OpenRemoteDevice(const std::string& name);

}  // namespace pelcomm::os
