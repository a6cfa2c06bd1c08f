// pty: a pseudo-terminal whose slave a caller (a terminal program, the test caller)
// opens. Carrier is up while someone has the slave open.
#pragma once
#include <memory>
#include <string>

#include "host/lines/rts_hold.h"
#include "pc/line.h"

namespace host {

class PtyLine : public pc::Line {
 public:
  // Creates the pty in raw mode and announces the slave's name on stderr (unless quiet)
  // and in the file named by VPC_PTY_FILE.
  static std::unique_ptr<PtyLine> Open(std::string* error, bool quiet = false);
  ~PtyLine() override;
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  size_t Receive(uint8_t* buf, size_t max, uint8_t* events) override;
  size_t Transmit(const uint8_t* buf, size_t len) override;
  pc::ModemInputs Inputs() override;
  void SetOutputs(bool dtr, bool rts) override;
  void Pump() override;
  bool MayHaveInput() override { return !rts_.Held(); }
  bool InputFollowsOutput() override { return false; }

  const std::string& SlaveName() const { return slaveName_; }
  int Descriptor() const { return master_; }
  // Blocks until a caller opens the slave: the door starts on an answered call, as
  // with tcp-listen.
  void AwaitCaller() override;

 private:
  PtyLine() = default;
  void UpdateCarrier();

  int master_ = -1;
  std::string slaveName_;
  bool carrier_ = false;
  bool watched_ = false;
  bool wantWrite_ = false;
  RtsHold rts_;
};

}  // namespace host
