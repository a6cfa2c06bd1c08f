// Driver-independent operations on an open port, built only from the driver table's
// entries and a few record fields: options, flushing, draining, lines, carrier,
// timed reads, string reads and waiting for a text.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "comm/port_driver_table.h"
#include "comm/tick_timer.h"
#include "rt/counted_string.h"

namespace velkan {

// A set of byte values: c is a member when bit (c mod 8) of byte (c div 8) is set.
struct CharSet {
  uint8_t bits[32] = {};
};
static_assert(sizeof(CharSet) == 32);

CharSet MakeCharSet(std::initializer_list<uint8_t> members);
void IncludeChar(CharSet& set, uint8_t c);
bool InCharSet(const CharSet& set, uint8_t c);
bool CharSetEmpty(const CharSet& set);

// Bits that SetPortOptions and ClearPortOptions never touch.
constexpr uint16_t ProtectedOptions = 0x1000;

void SetPortOptions(ComPort port, uint16_t bits);
void ClearPortOptions(ComPort port, uint16_t bits);
bool PortOptionsSet(ComPort port, uint16_t bits);

void FlushInput(ComPort port);
void FlushOutput(ComPort port);
uint16_t InputCount(ComPort port);
// Waits until the transmit queue is empty, at most ticks.
void DrainOutput(ComPort port, uint16_t ticks);

void EnableHardwareFlow(ComPort port, uint16_t stopAt, uint16_t resumeAt, uint16_t flowOptions);
void SetDtr(ComPort port, bool on);
void SetRts(ComPort port, bool on);
// The modem status; afterwards only the bits in keepMask stay in the record.
uint8_t ReadModemStatus(ComPort port, uint8_t keepMask);
bool CarrierDetect(ComPort port);
bool TransmitterEmpty(ComPort port);

// The end test of every wait: time-out (2923) or the port's abortProc (2926).
bool WaitCheck(ComPort port, TickTimer timer);

void GetByteTimed(ComPort port, uint8_t& c, uint16_t ticks);
void PeekByteTimed(ComPort port, uint8_t& c, uint16_t depth, uint16_t ticks);

// Letters (and the rest of 40h..60h against 60h..80h) gain their other case.
void FoldCharSet(CharSet& set);
bool InputHasSetChar(ComPort port, uint16_t count, CharSet set);
void ReadString(ComPort port, rt::CountedString& s, uint8_t maxLen, CharSet set);
void ReadStringTimed(ComPort port, rt::CountedString& s, uint8_t maxLen, CharSet set,
                     uint16_t ticks);
void WaitForString(ComPort port, const rt::CountedString& text, uint16_t ticks);

// Start-up of the port services; they keep no state.
void InitPortServices();

}  // namespace velkan
