/*
 * Follows timer channel 2 and port 61h closely enough to know which tone sounds, and logs each
 * change. Port writes reach SetTone through FollowChip, which works the tone out from the
 * registers; SpeakerOn and SpeakerOff call SetTone directly and update the same registers to
 * match. Bells go straight to the log and leave the tone alone. All of this shares one static
 * state, which InstallSpeaker resets.
 */
#include "pc/speaker.h"

#include <cstddef>

#include "pc/io.h"

namespace pc {

namespace {

constexpr uint32_t kPitHz = 1193182;
constexpr size_t kMaxEvents = 4096;

constexpr uint16_t kPortCounter2 = 0x42;
constexpr uint16_t kPortPitControl = 0x43;
constexpr uint16_t kPortB = 0x61;
constexpr uint8_t kGate2 = 0x01;        // port 61h bit 0: timer 2 gate
constexpr uint8_t kSpeakerData = 0x02;  // port 61h bit 1: speaker data enable

struct SpeakerState {
  std::vector<SpeakerEvent> events;
  BellHandler bell = nullptr;
  bool sounding = false;
  uint32_t hz = 0;
  // The chip side, for programs that drive the speaker directly.
  uint8_t portB = 0;
  uint16_t divisor = 0;
  uint8_t accessMode = 3;  // 1 low byte, 2 high byte, 3 low then high
  bool nextIsHigh = false;
  uint8_t latchLow = 0;
};
SpeakerState s;

void Record(SpeakerEventKind k, uint32_t hz) {
  // Dropping the older half at once keeps the costly shift of the list rare.
  if (s.events.size() >= kMaxEvents)
    s.events.erase(s.events.begin(), s.events.begin() + kMaxEvents / 2);
  s.events.push_back(SpeakerEvent{k, hz});
}

void SetTone(bool on, uint32_t hz) {
  // A new frequency while sounding logs another On with no Off between; repeating the same one
  // logs nothing.
  if (on && (!s.sounding || s.hz != hz)) {
    s.sounding = true;
    s.hz = hz;
    Record(SpeakerEventKind::On, hz);
  } else if (!on && s.sounding) {
    s.sounding = false;
    s.hz = 0;
    Record(SpeakerEventKind::Off, 0);
  }
}

// The tone follows the chip: both 61h bits set and a divisor loaded.
void FollowChip() {
  bool on = (s.portB & (kGate2 | kSpeakerData)) == (kGate2 | kSpeakerData);
  // The timer counts a divisor of 0 as 65536, its lowest tone, about 18 Hz.
  uint32_t div = s.divisor ? s.divisor : 65536;
  SetTone(on, kPitHz / div);
}

class SpeakerPorts : public IoDevice {
 public:
  uint8_t In(uint16_t port) override {
    if (port == kPortB) return s.portB;
    return 0xFF;  // counter read-back is not modelled
  }
  void Out(uint16_t port, uint8_t v) override {
    if (port == kPortB) {
      s.portB = v;
      FollowChip();
    } else if (port == kPortPitControl) {
      SpeakerPitControl(v);
    } else if (port == kPortCounter2) {
      if (s.accessMode == 1) {
        s.divisor = uint16_t((s.divisor & 0xFF00) | v);
      } else if (s.accessMode == 2) {
        s.divisor = uint16_t((s.divisor & 0x00FF) | (v << 8));
      } else if (!s.nextIsHigh) {
        // The first byte is only held, so the tone does not jump to a half-written divisor. A9h
        // then 04h gives 04A9h = 1193, which is 1000 Hz.
        s.latchLow = v;
        s.nextIsHigh = true;
        return;
      } else {
        s.divisor = uint16_t(s.latchLow | (v << 8));
        s.nextIsHigh = false;
      }
      FollowChip();
    }
  }
};
SpeakerPorts ports;

}  // namespace

void InstallSpeaker() {
  // The bell handler outlives a reinstall; everything else starts afresh.
  BellHandler keep = s.bell;
  s = SpeakerState{};
  s.bell = keep;
  MapIo(kPortCounter2, 2, &ports);
  MapIo(kPortB, 1, &ports);
}

void SpeakerPitControl(uint8_t controlWord) {
  if ((controlWord >> 6) != 2) return;  // another channel
  uint8_t access = (controlWord >> 4) & 3;
  if (access == 0) return;  // counter latch: nothing to model
  s.accessMode = access;
  // A new control word restarts the byte pair, so the next write to port 42h is a low byte again.
  s.nextIsHigh = false;
}

void SpeakerOn(uint32_t hz) {
  if (hz == 0) {
    SpeakerOff();
    return;
  }
  // Below 19 Hz the quotient exceeds 16 bits (18 Hz gives 66287), so the divisor becomes 0, the
  // slowest the timer has.
  s.divisor = uint16_t(hz < 19 ? 0 : kPitHz / hz);
  s.portB |= kGate2 | kSpeakerData;
  // Logs the frequency asked for, not the one the divisor rounds to: 5000 Hz stores 238, from
  // which FollowChip would get 5013.
  SetTone(true, hz);
}

void SpeakerOff() {
  // The other bits of port 61h keep their values.
  s.portB &= uint8_t(~(kGate2 | kSpeakerData));
  SetTone(false, 0);
}

void Beep() {
  Record(SpeakerEventKind::Bell, 0);
  if (s.bell) s.bell();
}

bool SpeakerSounding() {
  return s.sounding;
}
uint32_t SpeakerHz() {
  return s.hz;
}
const std::vector<SpeakerEvent>& SpeakerEvents() {
  return s.events;
}
void ClearSpeakerEvents() {
  s.events.clear();
}
void SetBellHandler(BellHandler h) {
  s.bell = h;
}

}  // namespace pc
