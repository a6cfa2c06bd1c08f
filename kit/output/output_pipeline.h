// Every character to the caller: carrier watch, colour codes and macros, the local
// echo through the ANSI interpreter, then byte by byte to the caller's port.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "rt/counted_string.h"

namespace velkan {

// Grows with every write to the caller and the local screen: the key wait tells by it
// whether the sysop's keys wrote over the door's screen.
extern uint32_t doorOutputCount;

void DoorWrite(const rt::CountedString& text);
void DoorWriteLn(const rt::CountedString& text);
// The same for the door's own strings; one longer than 255 goes out in pieces, each cut
// before a code or macro that would not fit, so none is split.
void DoorWrite(const char* text);
void DoorWrite(std::string_view text);
void DoorWrite(const std::string& text);
void DoorWriteLn(const char* text);
void DoorWriteLn(std::string_view text);
void DoorWriteLn(const std::string& text);
void DoorClearScreen();
void DoorNewLine();
void DoorSaveCursor();
void DoorRestoreCursor();
void DoorSetForeground(uint8_t colour);
void DoorSetBackground(uint8_t colour);
void DoorSetColour(uint8_t foreground, uint8_t background);
rt::CountedString TwoDigitText(uint8_t number);
void SendByteToCaller(uint8_t c);
void GiveUpTimeSlice();
void EchoLocally(rt::CountedString& text);

// The lost-carrier end shared by the output pipeline and the key wait: the message on
// the local console and exit code 99.
[[noreturn]] void ExitOnLostCarrier();
// True when the carrier watch finds the caller gone (or the BBS signalled a hang-up).
bool CarrierLost();

}  // namespace velkan
