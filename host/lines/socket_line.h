// Lines over a connected stream socket: one inherited from the BBS (fd:N), or one
// accepted from a listening socket (tcp-listen). Carrier is the connection.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "host/lines/rts_hold.h"
#include "host/poller.h"
#include "pc/line.h"

namespace host {

class SocketLine : public pc::Line, public WaitListener {
 public:
  // fd: a connected socket, or -1 for none yet. An inherited socket is never closed by
  // the line except on a hang-up, so the BBS keeps its caller when the door ends.
  SocketLine(int fd, bool inherited);
  ~SocketLine() override;
  SocketLine(const SocketLine&) = delete;
  SocketLine& operator=(const SocketLine&) = delete;

  size_t Receive(uint8_t* buf, size_t max, uint8_t* events) override;
  size_t Transmit(const uint8_t* buf, size_t len) override;
  void SetOutputs(bool dtr, bool rts) override;
  pc::ModemInputs Inputs() override;
  void Pump() override;
  // Writes what is gathered, as far as the socket takes it now.
  void FlushOut();
  void BeforeWait() override { FlushOut(); }
  bool MayHaveInput() override { return mayRead_ && !rts_.Held(); }
  void WatchInput(bool watch) override;
  bool InputFollowsOutput() override { return false; }

  // The door holds the only copy of an inherited connection: its end is a hang-up's.
  void OwnConnection() { inherited_ = false; }

  bool Connected() const { return connected_; }
  // The socket, -1 while there is none.
  int Descriptor() const { return fd_; }

 protected:
  void Attach(int fd);
  bool HadCaller() const { return hadCaller_; }

 private:
  // A block, or a byte that finds the ring full; kept apart from the one-byte path so
  // that path stays short.
  [[gnu::noinline]] size_t TransmitBlock(const uint8_t* buf, size_t len);
  // Counts n bytes taken since the last pump; true when they are the first after the
  // line was quiet, an interactive answer that goes out at once.
  bool Gathered(size_t n);
  void PeerGone();
  void Close();
  // A hang-up: the end of the connection for everyone, the BBS's copy too.
  void HangUp();
  // Writes what is gathered, waiting for the caller to take it (with readAway, dropping
  // what the caller sends meanwhile); gives up when nothing moves for a few seconds or a
  // BBS signal came. True when all went.
  bool SendGathered(bool readAway);
  // The end of the connection: what is gathered goes out, the sending half is closed
  // and the caller gets everything before the close (FinishConnection).
  void Finish();

  int fd_ = -1;
  bool inherited_;
  bool connected_ = false;
  bool hadCaller_ = false;
  bool dtr_ = false;
  RtsHold rts_;
  // Whether a read might find bytes: set when a pump sees the socket readable, cleared
  // when a read leaves it empty.
  bool mayRead_ = true;
  bool wantWrite_ = false;
  bool watchInput_ = true;

  // Bytes taken from the UART, not yet written to the socket: a ring, written out in
  // large pieces. A byte that comes after the line was quiet for a whole pump interval
  // (a key's echo) goes at once, and so does a block handed over in one call (its
  // writer gathered it already). A stream, bytes in two pump intervals in a row, is
  // written when kFlushAt bytes are gathered, after kMaxHeldPumps pumps, when it pauses
  // for an interval, or before the machine sleeps; a short answer goes at the next pump.
  static constexpr size_t kRingSize = 32768, kFlushAt = 8192;
  static constexpr int kMaxHeldPumps = 8;
  static constexpr int64_t kStallMicros = 5'000'000;
  uint8_t ring_[kRingSize];
  size_t ringHead_ = 0;  // the oldest byte not yet written
  size_t ringCount_ = 0;
  size_t bytesSincePump_ = 0;
  int quietPumps_ = 1;  // pumps in a row that saw no bytes come
  int heldPumps_ = 0;   // pumps that left a stream's bytes waiting
};

// Writes to sockets made by all socket lines so far (benches report them).
uint64_t SocketSendCalls();

// What keeps descriptor fd from being a caller's connection (not open, not a socket,
// listening, datagram, connected to no one), as words that follow "descriptor N"; empty
// when it is one.
std::string CallerSocketFault(int fd);

// fd:N. Checks that N is a caller's connection.
std::unique_ptr<SocketLine> OpenFdLine(int fd, std::string* error);

// tcp-listen: listens at once, accepts one caller from Pump.
class TcpListenLine : public SocketLine {
 public:
  // host empty: every interface. port 0: an ephemeral port (see Port()).
  static std::unique_ptr<TcpListenLine> Open(const std::string& host, int port, std::string* error);
  ~TcpListenLine() override;
  void Pump() override;
  int Port() const { return port_; }
  // Where callers dial in, for the sysop: "127.0.0.1:2323", or "port 2323" on every
  // interface.
  std::string Address() const;
  // Blocks until the one caller is on: the door starts on an answered call.
  void WaitForCaller();
  void AwaitCaller() override { WaitForCaller(); }

 private:
  TcpListenLine() : SocketLine(-1, false) {}
  int listenFd_ = -1;
  int port_ = 0;
  std::string host_;
};

}  // namespace host
