#pragma once
// The Telnet layer of a remote port: commands and option negotiation taken
// out of the byte stream, and data escaped on the way out.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelcomm::os::telnet {

inline constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                              SE = 240;
inline constexpr std::uint8_t OptBinary = 0, OptSuppressGoAhead = 3, OptComPort = 44;

// What the decoder found besides data, in the order it came.
class TSink {
 public:
  virtual ~TSink() = default;
  // WILL, WONT, DO or DONT with its option.
  virtual void OnOption(std::uint8_t verb, std::uint8_t option) = 0;
  // IAC SB option ... IAC SE, with IAC IAC inside already made one 0xFF.
  virtual void OnSubnegotiation(std::uint8_t option, const std::uint8_t* data, std::size_t size) = 0;
};

// IAC IAC     -> one data byte 0xFF
// IAC verb o  -> OnOption (verb: WILL WONT DO DONT)
// IAC SB o .. IAC SE -> OnSubnegotiation; longer than MaxSubnegotiation: dropped
// IAC other   -> a command without meaning here: consumed
// A sequence may be cut anywhere between calls: the state survives them.
// Inside a subnegotiation, IAC followed by anything but IAC or SE ends it
// unfinished (dropped) and that byte is taken as the command after IAC.
class TDecoder {
 public:
  static constexpr std::size_t MaxSubnegotiation = 64;

  // Decodes count bytes into out (room for count; out may be in); returns
  // the data bytes written. Each data byte uses up at least one input byte,
  // so the output never runs ahead of the input.
  std::size_t Decode(const std::uint8_t* in, std::size_t count, std::uint8_t* out, TSink& sink);
  // The same, but a sink that calls Pause while it is told of a command
  // ends the decoding right after that command: taken says how many input
  // bytes went, and the rest is for a later call.
  std::size_t Decode(const std::uint8_t* in, std::size_t count, std::uint8_t* out, TSink& sink, std::size_t& taken);
  void Pause() { Paused = true; }
  void Reset();

 private:
  void Command(std::uint8_t c);
  enum { Data, Iac, Verb, SbOption, SbData, SbIac } State = Data;
  std::uint8_t PendingVerb = 0, SbOpt = 0;
  std::uint8_t Sub[MaxSubnegotiation];
  std::size_t SubSize = 0;
  bool SubTooLong = false;
  bool Paused = false;
};

// Escapes as many of count bytes as fit in room bytes of out (each 0xFF
// takes two); taken tells how many inputs went. Returns the bytes written.
std::size_t Escape(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::size_t room,
                   std::size_t& taken);
void AppendOption(std::vector<std::uint8_t>& out, std::uint8_t verb, std::uint8_t option);
void AppendSubnegotiation(std::vector<std::uint8_t>& out, std::uint8_t option, const std::uint8_t* data,
                          std::size_t size);

}  // namespace pelcomm::os::telnet
