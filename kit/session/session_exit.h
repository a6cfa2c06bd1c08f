// Every way out of the door: the kit's exit procedure with the write-back of the BBS's
// records, the runtime-error report, the end of a session, and the two reports that end
// a start-up.
#pragma once
#include <cstdint>

#include "rt/counted_string.h"

namespace velkan {

constexpr const char* kitVersion = "2.67";

// ErrorLevels of the kit.
constexpr int errorLevelNormal = 0;
constexpr int errorLevelThrownOut = 1;
constexpr int errorLevelBadSwitch = 1;
constexpr int errorLevelBadNode = 2;
constexpr int errorLevelNoCarrier = 99;
// A caller's line with the BBS's records missing or unreadable: no local run behind the
// caller's back.
constexpr int errorLevelNoRecords = 98;

// The exit procedure StartSession installs; runs once at every end of the program.
void SessionExitProc();
// The category and message of a runtime error, as the report shows them.
rt::CountedString RuntimeErrorCategory(uint8_t code);
rt::CountedString RuntimeErrorMessage(uint8_t code);
// "CATEGORY: Message at SSSS:OOOO" for the error now pending.
rt::CountedString RuntimeErrorDescription(uint8_t code);
// The same with two spaces in front, through DoorWriteLn.
void WriteRuntimeErrorLine(uint8_t code);
// Hangs up (unless local) and ends the program with ErrorLevel 0.
[[noreturn]] void EndSession();
void CloseCallerPort();
// The sysop's Alt+Q: the farewell texts and a countdown, then ErrorLevel 1 with the
// records written back and no hang-up.
[[noreturn]] void ThrowCallerOut();
// The sysop's Alt+L: access level 0, the LOCKOUT screen, hang-up, ErrorLevel 0.
[[noreturn]] void LockCallerOut();
// The bad-command-line report on the local console; ends with ErrorLevel code.
[[noreturn]] void AbnormalTermination(uint8_t code, const rt::CountedString& detail);
// The port-failure report on the local console; ends with ErrorLevel code.
[[noreturn]] void FatalPortError(uint8_t code, const rt::CountedString& text);

// The host's SIGHUP or SIGTERM: the caller is gone. Only raises the flag; the next
// carrier test (the key wait, every write) ends the run with ErrorLevel 99, so the
// records are written back on the normal road.
void HandleHangupSignal();

}  // namespace velkan
