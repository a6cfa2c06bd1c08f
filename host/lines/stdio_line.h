// stdio: the door's standard input and output are the caller's line (a BBS that pipes
// or a socket on 0 and 1). none: a port with nothing plugged in.
#pragma once
#include <termios.h>

#include <memory>

#include "host/lines/rts_hold.h"
#include "pc/line.h"

namespace host {

class StdioLine : public pc::Line {
 public:
  // in and out are the descriptors (0 and 1 for the real thing; tests pass pipes).
  StdioLine(int in, int out);
  ~StdioLine() override;
  StdioLine(const StdioLine&) = delete;
  StdioLine& operator=(const StdioLine&) = delete;

  size_t Receive(uint8_t* buf, size_t max, uint8_t* events) override;
  size_t Transmit(const uint8_t* buf, size_t len) override;
  pc::ModemInputs Inputs() override;
  void SetOutputs(bool dtr, bool rts) override;
  void Pump() override;
  bool MayHaveInput() override { return !rts_.Held(); }
  bool InputFollowsOutput() override { return false; }
  int InDescriptor() const { return in_; }

 private:
  void EndOfInput();
  int in_, out_;
  bool eof_ = false;
  bool rawSet_ = false;
  RtsHold rts_;
  termios saved_{};
};

class NoneLine : public pc::Line {
 public:
  size_t Receive(uint8_t*, size_t, uint8_t*) override { return 0; }
  size_t Transmit(const uint8_t*, size_t len) override { return len; }
  pc::ModemInputs Inputs() override { return {}; }
};

}  // namespace host
