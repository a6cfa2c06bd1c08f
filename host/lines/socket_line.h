// Lines over a connected stream socket: one inherited from the BBS (fd:N), or one
// accepted from a listening socket (tcp-listen). Carrier is the connection.
#pragma once
#include <memory>
#include <cstdint>
#include <string>

#include "host/lines/rts_hold.h"
#include "pc/line.h"

namespace host {

class SocketLine : public pc::Line {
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
  bool MayHaveInput() override { return mayRead_ && !rts_.Held(); }

  bool Connected() const { return connected_; }
  // The socket, -1 while there is none.
  int Descriptor() const { return fd_; }

 protected:
  void Attach(int fd);
  bool HadCaller() const { return hadCaller_; }

 private:
  void PeerGone();
  void Close();
  void HangUp();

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
  static constexpr size_t kOutMax = 16384, kFlushAt = 4096;
  static constexpr int kImmediateWrites = 2;
  int writesSincePump_ = 0;
  std::string out_;  // taken from the UART, not yet written to the socket
};

// fd:N. Checks that N is an open socket.
std::unique_ptr<SocketLine> OpenFdLine(int fd, std::string* error);

// tcp-listen: listens at once, accepts one caller from Pump.
class TcpListenLine : public SocketLine {
 public:
  // host empty: every interface. port 0: an ephemeral port (see Port()).
  static std::unique_ptr<TcpListenLine> Open(const std::string& host, int port,
                                             std::string* error);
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
