#include "host/lines/hangup_line.h"

namespace host {

size_t HangupLine::Receive(uint8_t* buf, size_t max, uint8_t* events) {
  size_t n = inner_->Receive(buf, max, events);
  // What the caller still sends is read and dropped: left unread it would keep the
  // machine's idle wait waking until the end.
  swallowed_ = inner_->Swallowed() + (dropped_ ? n : 0);
  return dropped_ ? 0 : n;
}

size_t HangupLine::Transmit(const uint8_t* buf, size_t len) {
  if (dropped_) return len;
  return inner_->Transmit(buf, len);
}

pc::ModemInputs HangupLine::Inputs() {
  if (!dropped_) return inner_->Inputs();
  // CTS and DSR stay up, as on a socket whose peer has gone, so flow control cannot
  // hold back what is still queued.
  pc::ModemInputs in;
  in.cts = in.dsr = true;
  return in;
}

void HangupLine::SetBreak(bool on) {
  if (!dropped_) inner_->SetBreak(on);
}

void HangupLine::AwaitCaller() {
  if (!dropped_) inner_->AwaitCaller();
}

}  // namespace host
