// tty:DEVICE: a real serial port. The UART's divisor and LCR become the port's speed
// and framing, MCR its DTR and RTS; MSR comes from its modem lines.
#pragma once
#include <termios.h>

#include <memory>
#include <string>

#include "pc/line.h"

namespace host {

class TtyLine : public pc::Line {
 public:
  static std::unique_ptr<TtyLine> Open(const std::string& device, std::string* error);
  ~TtyLine() override;
  TtyLine(const TtyLine&) = delete;
  TtyLine& operator=(const TtyLine&) = delete;

  size_t Receive(uint8_t* buf, size_t max, uint8_t* events) override;
  size_t Transmit(const uint8_t* buf, size_t len) override;
  void SetSettings(const pc::LineSettings& s) override;
  void SetOutputs(bool dtr, bool rts) override;
  pc::ModemInputs Inputs() override;
  void SetBreak(bool on) override;
  void Pump() override;

  // The standard speed a requested rate is set as: the nearest one.
  static speed_t NearestSpeed(uint32_t baud);
  // Puts speed and framing into t, leaving everything else as it is.
  static void ApplySettings(const pc::LineSettings& s, termios* t);

  int Descriptor() const { return fd_; }

 private:
  TtyLine() = default;
  int fd_ = -1;
  bool watched_ = false;
  bool wantWrite_ = false;
};

}  // namespace host
