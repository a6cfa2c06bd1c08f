// RTS as a modem with hardware flow control reads it: once the UART has raised RTS,
// RTS low means "send no more". A host line then stops reading from the host, so the
// caller is held back by the host's own flow control (TCP's window, a full pipe)
// instead of bytes piling up anywhere.
#pragma once

namespace host {

class RtsHold {
 public:
  // Takes the UART's RTS; true when the hold starts or ends.
  bool Set(bool rts) {
    if (rts) seenHigh_ = true;
    bool held = seenHigh_ && !rts;
    bool changed = held != held_;
    held_ = held;
    return changed;
  }
  bool Held() const { return held_; }

 private:
  bool seenHigh_ = false;  // a UART out of reset has RTS low and means nothing by it
  bool held_ = false;
};

}  // namespace host
