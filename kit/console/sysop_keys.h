// The sysop's hot keys on the local keyboard, served from inside the key wait, and the
// port's suspension around a DOS shell.
#pragma once
#include <cstdint>

#include "rt/counted_string.h"
#include "shell/command_launch.h"

namespace velkan {

// Key codes of the hot keys (128 plus the scan code).
constexpr uint8_t keyF1 = 0xBB;
constexpr uint8_t keyF10 = 0xC4;
constexpr uint8_t keyInsert = 0xD2;
constexpr uint8_t keyDelete = 0xD3;
constexpr uint8_t keyPgUp = 0xC9;
constexpr uint8_t keyPgDn = 0xD1;
constexpr uint8_t keyAltC = 0xAE;
constexpr uint8_t keyAltQ = 0x90;
constexpr uint8_t keyAltH = 0xA3;
constexpr uint8_t keyAltG = 0xA2;
constexpr uint8_t keyAltT = 0x94;
constexpr uint8_t keyAltS = 0x9F;
constexpr uint8_t keyAltJ = 0xA4;
constexpr uint8_t keyAltL = 0xA6;
constexpr uint8_t keyAltZ = 0xAC;  // on help page 5, but the door's key

constexpr int16_t maxTimeLimitMinutes = 999;
constexpr uint16_t maxSecurityLevel = 255;

constexpr const char* shellLeaveText = "SysOp has left the building...";
// On the bar when Alt+J finds no terminal for the shell (a headless door, nobody attached).
constexpr const char* shellUnreachableText =
    " Alt+J: no terminal for a shell here; attach with velkan attach N to use it";
// On the bar when Alt+J could not start a shell, before the result code.
constexpr const char* shellNotStartedText = " Alt+J: the DOS shell could not start, result ";
constexpr const char* shellPromptSetting =
    "PROMPT=Type \"EXIT\" to return to Velkan Version 2.67$_$p$g";
constexpr const char* shellBackText = "Thnx for waiting.";

// Every extended local key passes through here first. True: the key was used up (the key wait
// restarts); the handler may change key (the chat leaves ESC in it).
bool HandleSysopKey(uint8_t& key);

// 200 Hz for 5 ms.
void KeyClick();
// The caller's port out of the way of a child program, and back.
void SuspendPort();
void ResumePort();
// The command processor (an empty command) or "/C command", with the port suspended.
ShellResult RunShellCommand(const rt::CountedString& command);

}  // namespace velkan
