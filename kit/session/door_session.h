// The kit's global state for the one call the door serves.
#pragma once
#include <cstdint>

#include "comm/port_types.h"
#include "comm/tick_timer.h"
#include "pc/memory.h"
#include "rt/counted_string.h"
#include "rt/exit.h"
#include "rt/files.h"

namespace velkan {

struct ClockTime {
  uint16_t hour = 0, minute = 0, second = 0, hundredths = 0;
};

struct DoorSession {
  uint8_t nodeNumber = 0;
  rt::CountedString bbsDirectory;    // string[79]
  rt::CountedString messageBaseDir;  // string[79]
  rt::CountedString statusBanner;
  bool dropFileLoaded = false;
  bool configLoaded = false;
  bool timeLimitEnforced = true;
  bool monochrome = false;
  bool ansiEnabled = false;
  bool localMode = true;
  bool carrierCheck = true;
  bool quietMode = false;
  bool lastKeyRemote = false;
  // The last local key came as an extended key (BIOS ASCII byte 0); typed characters,
  // whatever their code, never act as the sysop's hot keys.
  bool lastKeyExtended = false;
  bool reportRuntimeErrors = true;
  uint16_t inactivityLimit = 180;
  uint16_t inactivityWarning = 120;
  uint16_t receiveBufferSize = 5000;
  uint16_t transmitBufferSize = 5000;
  uint8_t irqVectors[14] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x70,
                            0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77};
  int16_t timeLimitMinutes = 0;
  ClockTime callStartTime;
  uint8_t savedTextAttr = 0x07;
  uint8_t savedVideoMode = 3;
  rt::ExitProcedure savedExitProc = nullptr;
  ComPort callerPort{};
  bool uartDriverActive = true;
  pc::FarPtr modemState{};
  uint8_t openAttempts = 0;
  uint8_t lastIoResult = 0;
  TickTimer inactivityTimer;
  bool inactivityWarningShown = false;
  bool twoMinuteWarningShown = false;
  // The BBS signalled a hang-up (SIGHUP or SIGTERM): treated as a lost carrier at the
  // next carrier test, local run or not.
  bool hangupSignalled = false;
};

extern DoorSession session;

// The kit module's start-up.
void InitDoorKit();

}  // namespace velkan
