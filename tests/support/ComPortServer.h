#pragma once
// A small Telnet COM-PORT-OPTION server of the test's own, on 127.0.0.1,
// for what a server in front of a pseudo-terminal never does: line-state
// reports, commands cut between reads, malformed sequences, refusals,
// silence, a reset. One client at a time; a second one is closed at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TComPortServer {
 public:
  enum class TMode {
    Agree,             // every option agreed, every setting answered
    RefuseComPort,     // DONT COM-PORT-OPTION
    RefuseBinary,      // DONT and WONT BINARY: plain Telnet text, CR rules and all
    Mute,              // accepts and never says a thing
    NoSettingAnswers,  // options agreed, settings never answered
    NoStopSizeAnswer,  // all answered but SET-STOPSIZE, as ser2net for 1.5 stop bits
  };
  using TBytes = std::vector<std::uint8_t>;
  // What a hostile server floods the client with, from a thread of its own,
  // as fast as the connection takes it.
  enum class TFlood {
    Options,         // WILL and DO by turns for options nobody asked about
    Subnegotiation,  // one COM-PORT-OPTION subnegotiation that never ends
    Nop,             // IAC NOP
    LineState,       // NOTIFY-LINESTATE: framing, then overrun and parity, by turns
  };

  explicit TComPortServer(TMode mode = TMode::Agree);
  ~TComPortServer();
  TComPortServer(const TComPortServer&) = delete;
  TComPortServer& operator=(const TComPortServer&) = delete;

  std::uint16_t Port() const { return PortNumber; }
  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(PortNumber); }

  // Sends raw bytes to the client as they are (nothing is escaped).
  void SendRaw(const TBytes& bytes);
  // SB COM-PORT-OPTION with the code and value, escaped.
  void SendComPort(std::uint8_t code, const TBytes& value);
  // Holds the client's bytes unread (its writes fill up), or reads them again.
  void HoldReading(bool hold);
  // Starts a flood on the connection. Each piece goes out whole (raw, as
  // SendRaw) after `every` bytes of flood, in order; the flood goes on
  // after the last. A subnegotiation flood is ended before a piece and
  // begun again after it.
  void StartFlood(TFlood kind, std::vector<TBytes> pieces = {}, std::size_t every = 0);
  // Ends the flood after the chunk on its way, which waits for the client
  // to take it; FloodDone tells when it has ended. The destructor ends it at once.
  void StopFlood();
  bool FloodDone() const { return FloodEnded.load(); }
  // The flood waits for room: the client has stopped taking it.
  bool FloodBlocked() const { return FloodWaiting.load(); }
  std::uint64_t FloodBytes() const { return FloodSent.load(); }  // flood and pieces sent so far
  std::uint64_t FloodUnits() const { return FloodUnitsSent.load(); }  // whole units (reports, commands) sent
  // Every answer goes out this long after its request came.
  void DelayAnswers(std::chrono::milliseconds delay);
  // A setting (code 1..4) answered with this value instead of the one asked,
  // as a server that keeps its own does.
  void AnswerSettingWith(std::uint8_t code, const TBytes& value);

  // What a client that comes while another holds the port is told before
  // it is hung up on (nothing by default), as ser2net says "Port already
  // in use".
  void BusyWords(const std::string& words);

  // Silent at the end: the client's end of the connection is taken note of
  // (Ended) and not answered, the connection kept open. Until then, each
  // time the client's data comes, these bytes go back at once.
  void SilentAtEnd(const TBytes& answerEachRead = {});
  enum class TEnd { None, Orderly, Reset };
  TEnd Ended() const;

  // Ends the connection with a reset (SO_LINGER 0) or an orderly close.
  void Reset();
  void Close();

  // What the client sent: its data (Telnet taken out), its COM-PORT-OPTION
  // requests (code then value), its option verbs (verb, option) and the
  // raw bytes, each in order.
  TBytes Data() const;
  std::vector<TBytes> Requests() const;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> Options() const;
  TBytes Raw() const;
  int Connections() const;  // accepted so far, the refused ones included
  // Bytes the client sent that wait unread in this side's socket.
  int Unread() const;
  // Small socket buffers on this side, so a client's writes fill up soon.
  void SmallBuffers();

  // Waits for a condition on what was received.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
  bool WaitForData(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
  bool WaitConnected(std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;

 private:
  void Run();
  void Wake();
  void Accept();
  void ReadClient();
  void Decode(std::uint8_t c);
  void Answer(const TBytes& reply);
  void Drop(bool reset);
  void Flood(int fd, TFlood kind, std::vector<TBytes> pieces, std::size_t every);
  void EndFloodNow();
  void SendDue();
  int MsToNextDue() const;

  TMode Mode;
  int Listener = -1, WakeFd = -1;
  std::uint16_t PortNumber = 0;
  std::thread Loop;
  std::atomic<bool> Stopping{false};

  mutable std::mutex Lock;
  mutable std::condition_variable Changed;
  int Client = -1;
  bool Hold = false;
  int Accepted = 0;
  TBytes DataIn, RawIn;
  std::vector<TBytes> RequestsIn;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> OptionsIn;
  // The client's Telnet stream, decoded here independently of the component.
  enum { InData, Iac, Verb, Sb, SbIac } State = InData;
  std::uint8_t PendingVerb = 0;
  TBytes Sub;
  std::chrono::milliseconds AnswerDelay{0};
  std::vector<std::pair<std::uint8_t, TBytes>> OwnAnswers;
  std::string Busy;
  bool Silent = false;
  TBytes EachRead;
  TEnd End = TEnd::None;
  struct TDelayed {
    std::chrono::steady_clock::time_point Due;
    TBytes Bytes;
  };
  std::vector<TDelayed> Delayed;  // in the order they are due

  std::thread FloodThread;
  int FloodAbort = -1;  // readable: the flood ends at once
  std::atomic<bool> FloodStop{false}, FloodEnded{true}, FloodWaiting{false};
  std::atomic<std::uint64_t> FloodSent{0}, FloodUnitsSent{0};
};

}  // namespace testsupport
