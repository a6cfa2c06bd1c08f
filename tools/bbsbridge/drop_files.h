// The drop files today's BBSes write (DOOR32.SYS, DOOR.SYS, DORINFO1.DEF), read into one
// description of the call, and the little that goes back into them after the door.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace bbsbridge {

enum class DropFormat { kDoor32Sys, kDoorSys, kDorinfo };

// A call as the drop file describes it. Texts are as the file holds them.
struct BbsCall {
  DropFormat format = DropFormat::kDoor32Sys;
  bool local = false;
  bool telnetSocket = false;  // DOOR32.SYS comm type 2: socketHandle is the connection
  bool serialHandle = false;  // DOOR32.SYS comm type 1
  int socketHandle = -1;
  int comPort = 0;  // DOOR.SYS and DORINFO1.DEF: the COM number they name (0 local)
  int64_t baud = 0, lockedBaud = 0;
  int node = -1;  // -1: the file does not say
  std::string bbsName, sysopName;
  std::string userName, alias, location, phone;
  int64_t securityLevel = 0;
  int64_t minutesLeft = 0;
  bool ansi = false;
  // DOOR.SYS only; -1 where it gives nothing.
  int64_t callCount = -1, uploads = -1, downloads = -1, pageLength = -1, messagesLeft = -1;
  std::string lastCallDate, lastCallTime, birthDate, comment;
};

// The lines of a drop file, without their line ends.
std::vector<std::string> SplitLines(const std::string& text);

// Recognises the format by the content and reads it. False with a message that names
// the file's format and line when a field is missing or wrong.
bool ReadDropFile(const std::string& text, const std::string& fileName, BbsCall* call,
                  std::string* error);

const char* FormatName(DropFormat f);

// DOOR.SYS with the minutes left (and the seconds line with them) and the security level
// written in, every other byte as it was. Other formats carry nothing back: text as is.
std::string CarryBack(const std::string& text, DropFormat format, int64_t minutesLeft,
                      int64_t securityLevel);

}  // namespace bbsbridge
