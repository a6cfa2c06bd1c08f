/*
 * Plays the far end of a serial line from memory. Queued bytes carry a due time on the host's
 * monotonic clock and wait until Receive finds them due, while Transmit appends to a buffer that
 * the test reads or takes. The setters store what they are given for the test to inspect.
 */
#include "pc/scripted_line.h"

#include <algorithm>

#include "pc/clock.h"

namespace pc {

namespace {
// Without a host clock time stands at 0, so a delayed byte does not fall due.
int64_t Now() {
  return GetHostClock() ? GetHostClock()->MonotonicMicros() : 0;
}
}  // namespace

void ScriptedLine::QueueRx(const std::vector<uint8_t>& bytes, int delayMs) {
  for (uint8_t b : bytes) QueueRxByte(b, kLineNone, delayMs);
}

void ScriptedLine::QueueRxByte(uint8_t value, uint8_t event, int delayMs) {
  int64_t due = Now() + int64_t(delayMs) * 1000;
  // Bytes arrive in the order queued, never before the one in front of them.
  if (!rx_.empty()) due = std::max(due, rx_.back().dueAt);
  // A byte queued without delay behind one due in 50 ms shares its due time, so Receive can stop
  // at the first byte not yet due.
  rx_.push_back({value, event, due});
}

void ScriptedLine::QueueBreak(int delayMs) {
  QueueRxByte(0, kLineBreak, delayMs);
}

std::vector<uint8_t> ScriptedLine::TakeTransmitted() {
  std::vector<uint8_t> out;
  out.swap(tx_);
  return out;
}

void ScriptedLine::RefuseFor(int ms) {
  refusing_ = true;
  refuseUntil_ = Now() + int64_t(ms) * 1000;
}

bool ScriptedLine::Refusing() {
  // A negative refuseUntil_ has no expiry and waits for Accept.
  if (refusing_ && refuseUntil_ >= 0 && Now() >= refuseUntil_) refusing_ = false;
  return refusing_;
}

size_t ScriptedLine::Receive(uint8_t* buf, size_t max, uint8_t* events) {
  int64_t now = Now();
  size_t n = 0;
  while (n < max && !rx_.empty() && rx_.front().dueAt <= now) {
    buf[n] = rx_.front().value;
    if (events) events[n] = rx_.front().event;
    rx_.pop_front();
    ++n;
  }
  return n;
}

size_t ScriptedLine::Transmit(const uint8_t* buf, size_t len) {
  if (Refusing()) return 0;
  tx_.insert(tx_.end(), buf, buf + len);
  return len;
}

void ScriptedLine::SetSettings(const LineSettings& s) {
  settings_ = s;
  ++settingsCalls_;
}

void ScriptedLine::SetOutputs(bool dtr, bool rts) {
  dtr_ = dtr;
  rts_ = rts;
}

void ScriptedLine::SetBreak(bool on) {
  // Counts only the change from off to on.
  if (on && !break_) ++breaks_;
  break_ = on;
}

}  // namespace pc
