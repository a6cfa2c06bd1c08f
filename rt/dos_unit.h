// The DOS unit of the run-time library: parameters and environment, date and time,
// directory search, version, interrupt vectors and raw DOS calls.
#pragma once
#include <cstdint>

#include "pc/cpu.h"
#include "rt/counted_string.h"

namespace rt {

// File attributes for FindFirst.
constexpr uint8_t ReadOnly = 0x01;
constexpr uint8_t Hidden = 0x02;
constexpr uint8_t SysFile = 0x04;
constexpr uint8_t VolumeID = 0x08;
constexpr uint8_t Directory = 0x10;
constexpr uint8_t Archive = 0x20;
constexpr uint8_t AnyFile = 0x3F;

// The DTA of a search, byte for byte as DOS fills it.
#pragma pack(push, 1)
struct SearchRec {
  uint8_t fill[21] = {};
  uint8_t attr = 0;
  uint32_t time = 0;  // packed DOS time (low word) and date (high word)
  uint32_t size = 0;
  char name[13] = {};
};
#pragma pack(pop)
static_assert(sizeof(SearchRec) == 43);

// The last DOS error of the unit's calls (0 = none).
extern int DosError;

uint16_t ParamCount();
// 0 is the program's full path; past the last parameter an empty text.
CountedString ParamStr(int index);
// The value of a variable (the name matched without regard to case); empty if none.
CountedString GetEnv(const CountedString& name);
uint16_t EnvCount();
CountedString EnvStr(int index);  // 1-based "NAME=value"

void GetDate(uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& dayOfWeek);
void GetTime(uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& hundredths);
void SetDate(uint16_t year, uint16_t month, uint16_t day);
void SetTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t hundredths);
// The machine's clock in microseconds (local time since 1970), for timing spans finer
// than a hundredth.
int64_t ClockMicros();
// The machine's clock when the tick count will have moved ticksAhead ticks on.
int64_t ClockMicrosAtTickEdge(int32_t ticksAhead);
// The program's next deadline on that clock: its yields until the next call sleep no
// longer (a time passed: not at all); kNoDeadline, the default, wakes them at each tick.
constexpr int64_t kNoDeadline = INT64_MAX;
void IdleUntil(int64_t clockMicros);

void FindFirst(const CountedString& path, uint8_t attr, SearchRec& s);
void FindNext(SearchRec& s);

// Low byte major, high byte minor, as DOS gives AL and AH.
uint16_t DosVersion();
constexpr uint8_t DosMajor(uint16_t version) {
  return uint8_t(version);
}
constexpr uint8_t DosMinor(uint16_t version) {
  return uint8_t(version >> 8);
}

void GetIntVec(uint8_t n, pc::FarPtr& vector);
void SetIntVec(uint8_t n, pc::FarPtr vector);

void MsDos(pc::Registers& r);
// The program's PSP segment.
uint16_t PrefixSeg();

// Called at the next platform call after the BBS ended the call from outside (SIGHUP
// or SIGTERM to the process), as a Ctrl-Break handler is after the break.
using HangupProcedure = void (*)();
void SetHangupHandler(HangupProcedure handler);

}  // namespace rt
