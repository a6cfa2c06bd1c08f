// A line for tests: the far end of a serial port driven by a script. Bytes arrive
// when queued (at once or after a delay of host time), what the UART sends is kept,
// the modem inputs, line errors and breaks are set by hand, and the line can refuse
// to take bytes for a while, as a peer that holds off the sender does.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "pc/line.h"

namespace pc {

class ScriptedLine : public Line {
 public:
  // Bytes to arrive delayMs milliseconds of host time from now (0: at once), after
  // everything queued before them.
  void QueueRx(const std::vector<uint8_t>& bytes, int delayMs = 0);
  void QueueRxByte(uint8_t value, uint8_t event = kLineNone, int delayMs = 0);
  // A received break: a 00h byte with kLineBreak.
  void QueueBreak(int delayMs = 0);
  // Received bytes not yet taken by the UART (whether due or not).
  size_t RxPending() const { return rx_.size(); }

  // Everything the UART has sent so far; Take also forgets it.
  const std::vector<uint8_t>& Transmitted() const { return tx_; }
  std::vector<uint8_t> TakeTransmitted();

  // Refuses Transmit until Accept; or for ms milliseconds of host time.
  void Refuse() {
    refusing_ = true;
    refuseUntil_ = -1;
  }
  void RefuseFor(int ms);
  void Accept() { refusing_ = false; }

  void SetInputs(const ModemInputs& in) { inputs_ = in; }
  void SetDcd(bool on) { inputs_.dcd = on; }
  void SetCts(bool on) { inputs_.cts = on; }
  void SetDsr(bool on) { inputs_.dsr = on; }
  void SetRi(bool on) { inputs_.ri = on; }

  // What the UART has set.
  const LineSettings& Settings() const { return settings_; }
  int SettingsCalls() const { return settingsCalls_; }
  bool Dtr() const { return dtr_; }
  bool Rts() const { return rts_; }
  bool BreakOn() const { return break_; }
  int Breaks() const { return breaks_; }

  size_t Receive(uint8_t* buf, size_t max, uint8_t* events) override;
  size_t Transmit(const uint8_t* buf, size_t len) override;
  void SetSettings(const LineSettings& s) override;
  void SetOutputs(bool dtr, bool rts) override;
  ModemInputs Inputs() override { return inputs_; }
  void SetBreak(bool on) override;

 private:
  struct Pending {
    uint8_t value;
    uint8_t event;
    int64_t dueAt;
  };
  bool Refusing();

  std::deque<Pending> rx_;
  std::vector<uint8_t> tx_;
  ModemInputs inputs_;
  LineSettings settings_;
  int settingsCalls_ = 0;
  bool dtr_ = false, rts_ = false;
  bool break_ = false;
  int breaks_ = 0;
  bool refusing_ = false;
  int64_t refuseUntil_ = -1;
};

}  // namespace pc
