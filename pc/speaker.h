// The PC speaker: a tone from PIT channel 2 gated by port 61h, plus the bell that
// the BIOS teletype and the console ring. What it did is kept as a list of events,
// so tests can read it; the host terminal turns a bell into the terminal's bell.
#pragma once
#include <cstdint>
#include <vector>

namespace pc {

enum class SpeakerEventKind : uint8_t { On, Off, Bell };

struct SpeakerEvent {
  SpeakerEventKind kind = SpeakerEventKind::Off;
  uint32_t hz = 0;  // for On
};

// Maps ports 42h, 43h and 61h and clears the event list.
void InstallSpeaker();

void SpeakerOn(uint32_t hz);
void SpeakerOff();
// One beep (BEL). Recorded, and handed to the bell handler if one is set.
void Beep();

bool SpeakerSounding();
uint32_t SpeakerHz();  // the frequency of the tone now, 0 when silent

// The most recent events, oldest first (bounded; old ones fall off).
const std::vector<SpeakerEvent>& SpeakerEvents();
void ClearSpeakerEvents();

using BellHandler = void (*)();
void SetBellHandler(BellHandler h);

// For a timer chip that owns port 43h: a control word that selects channel 2 is
// passed here; ports 42h and 61h belong to the speaker in any case.
void SpeakerPitControl(uint8_t controlWord);

}  // namespace pc
