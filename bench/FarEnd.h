#pragma once
// A hostile far end on 127.0.0.1: a Telnet COM-PORT-OPTION server that
// agrees to the open like any other, then floods the connection as fast
// as it takes the bytes and reads nothing more. One client at a time; the
// next is taken once the last has gone.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace bench {

class TFarEnd {
 public:
  enum class TFlood {
    None,            // answers the open, then stays quiet
    Options,         // WILL and DO for options nobody asked about
    Subnegotiation,  // a subnegotiation that never ends
    Nop,             // IAC NOP
    LineState,       // NOTIFY-LINESTATE with framing, overrun and parity, ReportsPerS
    OptionsReply,    // Options, with a one-byte reply ReplyAfterS into the storm
    SilentAtClose,   // quiet, and never ends the connection after the client's end
  };
  static constexpr double ReplyAfterS = 0.2;
  static constexpr double ReportsPerS = 50000;  // one every 20 us

  TFarEnd();
  ~TFarEnd();
  TFarEnd(const TFarEnd&) = delete;
  TFarEnd& operator=(const TFarEnd&) = delete;

  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(Port); }
  // What the next connection is flooded with once it is open.
  void FloodWith(TFlood kind) { Kind.store(kind); }
  std::uint64_t Sent() const { return SentBytes.load(); }  // flood bytes, all connections
  // When the last reply inside a storm went out (NowS), 0 before the first.
  double ReplySentS() const { return ReplySent.load(); }

 private:
  void Run();
  void Serve(int client);
  bool Answer(int client);   // the open's dialogue; false when the client went
  void Flood(int client, TFlood kind);
  void Report(int client);
  bool SendAll(int client, const std::uint8_t* data, std::size_t size);

  int Listener = -1, Stop = -1;
  std::uint16_t Port = 0;
  std::atomic<TFlood> Kind{TFlood::None};
  std::atomic<std::uint64_t> SentBytes{0};
  std::atomic<double> ReplySent{0};
  std::thread Loop;
};

}  // namespace bench
