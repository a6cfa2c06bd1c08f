// The outermost part of every COM port's line: when the BBS ends the call with a
// signal, the line goes dead as a dropped carrier does.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pc/line.h"

namespace host {

// Passes everything through to the line it wraps (which it does not own) until Drop().
// From then on there is no carrier, nothing more arrives, and whatever the UART sends
// goes nowhere at once, so no wait for room to send (the program's or the UART's own)
// can outlast the call: the next carrier test sees the carrier gone.
class HangupLine : public pc::Line {
 public:
  explicit HangupLine(pc::Line* inner) : inner_(inner) {}

  size_t Receive(uint8_t* buf, size_t max, uint8_t* events) override;
  size_t Swallowed() const override { return swallowed_; }
  size_t Transmit(const uint8_t* buf, size_t len) override;
  void SetSettings(const pc::LineSettings& s) override { inner_->SetSettings(s); }
  void SetOutputs(bool dtr, bool rts) override { inner_->SetOutputs(dtr, rts); }
  pc::ModemInputs Inputs() override;
  void SetBreak(bool on) override;
  void Pump() override { inner_->Pump(); }
  bool MayHaveInput() override { return inner_->MayHaveInput(); }
  void WatchInput(bool watch) override { inner_->WatchInput(watch); }
  bool InputFollowsOutput() override { return inner_->InputFollowsOutput(); }
  void AwaitCaller() override;

  void Drop() { dropped_ = true; }
  bool Dropped() const { return dropped_; }
  pc::Line* Inner() { return inner_; }

 private:
  pc::Line* inner_;
  bool dropped_ = false;
  size_t swallowed_ = 0;
};

}  // namespace host
