// The test caller: dials a door over TCP or opens its pty, shows what arrives on a
// libvterm screen and types keys. Tests drive it step by step; tools/caller wraps it
// for the command line.
#pragma once
#include <cstdio>
#include <memory>
#include <string>

#include "host/lines/telnet.h"
#include "host/vterm_screen.h"

namespace host {

// Turns the escapes \r \n \t \e \\ and \xHH of a key text into bytes.
bool ParseKeys(const std::string& text, std::string* bytes, std::string* error);

class Caller {
 public:
  Caller();
  ~Caller();
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // HOST:PORT ([v6]:PORT too). With telnet, negotiation is answered and IAC doubled.
  bool Connect(const std::string& hostPort, bool telnet, std::string* error);
  // A pty slave (the door's "pty" line), put in raw mode.
  bool OpenPty(const std::string& path, bool telnet, std::string* error);

  // Sends bytes as typed; false when the connection is gone or will not take them.
  bool Send(const std::string& bytes);
  // Sends bytes exactly as given, telnet commands and all.
  bool SendWire(const std::string& wire) { return SendRaw(wire); }
  // The kind of terminal the caller sits at: one that shows UTF-8 rather than the PC's
  // bytes; one that keeps quiet when asked where its cursor is.
  void ShowUtf8(bool on) { screen_.TakeUtf8(on); }
  void AnswerQueries(bool on) { answers_ = on; }
  // Takes in what has arrived, waiting up to timeoutMs for the first of it.
  void Poll(int timeoutMs);
  // Polls until the screen shows text (UTF-8), the far end closes or time runs out.
  bool WaitForText(const std::string& utf8, double timeoutSeconds);
  // Polls until the far end closes or time runs out.
  bool WaitForClose(double timeoutSeconds);
  // Closes our end: the caller hangs up.
  void Hangup();

  VtermScreen& Screen() { return screen_; }
  // Every data byte received, after telnet.
  const std::string& Received() const { return received_; }
  bool Connected() const { return fd_ >= 0; }
  bool PeerClosed() const { return peerClosed_; }
  const TelnetCodec* Telnet() const { return telnet_.get(); }

 private:
  bool SendRaw(const std::string& wire);
  void Take(const uint8_t* data, size_t n);
  void FlushReplies();

  int fd_ = -1;
  bool isSocket_ = false;
  bool peerClosed_ = false;
  bool answers_ = true;
  std::unique_ptr<TelnetCodec> telnet_;
  VtermScreen screen_;
  std::string received_;
};

// The caller program: parses argv, runs the script of keys and waits, prints the
// screen to out (unless --quiet) and messages to err. Returns the exit status:
// 0 done, 1 timed out (or the text never came), 2 connection or usage error.
int RunCaller(int argc, char** argv, FILE* out, FILE* err);

}  // namespace host
