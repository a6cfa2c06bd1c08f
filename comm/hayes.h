// Hayes command services on a port's ModemState: table commands with the "AT" prefix,
// the "+++" escape with its guard times, verbose and numeric responses, their kinds,
// the speed of a connection, and the hang-up by command.
#pragma once
#include <cstdint>

#include "comm/modem_state.h"
#include "rt/counted_string.h"

namespace velkan {

// Command table flags.
constexpr uint8_t hayesPrefix = 0x01;      // commandPrefix goes in front
constexpr uint8_t hayesTerminator = 0x02;  // commandTerminator goes after
constexpr uint8_t hayesLongWait = 0x04;    // the answer may take longTimeout
constexpr uint8_t hayesDial = 0x08;        // set on "D"; nothing reads it

// Command identifiers.
constexpr uint8_t hayesAnswer = 1;
constexpr uint8_t hayesDialCommand = 4;
constexpr uint8_t hayesEcho = 5;
constexpr uint8_t hayesHangUp = 7;
constexpr uint8_t hayesOnline = 9;
constexpr uint8_t hayesVerbose = 14;
constexpr uint8_t hayesReset = 16;
constexpr uint8_t hayesEscape = 21;

// Response kinds.
constexpr uint8_t kindOk = 0;
constexpr uint8_t kindConnect = 1;
constexpr uint8_t kindRing = 2;
constexpr uint8_t kindNoCarrier = 3;
constexpr uint8_t kindError = 4;
constexpr uint8_t kindNoDialTone = 6;
constexpr uint8_t kindBusy = 7;
constexpr uint8_t kindNoAnswer = 8;
constexpr uint8_t kindUnknown = 99;

// LastPortError codes of the modem services (the failures also in reported form).
constexpr uint16_t errModemUnknown = 9940;
constexpr uint16_t errModemConnect = 9941;
constexpr uint16_t errModemRing = 9942;
constexpr uint16_t errModemNoCarrier = 9943;
constexpr uint16_t errModemNoDialTone = 9944;
constexpr uint16_t errModemBusy = 9945;
constexpr uint16_t errModemNoAnswer = 9947;
constexpr uint16_t errModemError = 9950;
constexpr uint16_t errNoSuchCommand = 12931;

// Silence before and after "+++", and the pause before every character sent.
constexpr int32_t EscapeGuardTicks = 27;
constexpr uint16_t CharacterPauseMs = 10;

void SendModemCommand(pc::FarPtr state, uint8_t identifier, int32_t argument);
void SendAndAwait(pc::FarPtr state, const rt::CountedString& text);
void SendCommandText(pc::FarPtr state, const rt::CountedString& text);
void EscapeToCommandMode(pc::FarPtr state);
// One response line into text: an echo is skipped; code is the numeric answer or -1.
void ReadResponseLine(pc::FarPtr state, rt::CountedString& text, int16_t& code, uint16_t ticks);
void ReadModemResponse(pc::FarPtr state, uint16_t ticks);
uint8_t MatchResponseText(pc::FarPtr state, const rt::CountedString& response);
int32_t ConnectSpeedOf(pc::FarPtr state, const rt::CountedString& response);
int32_t SpeedOfCodeValue(uint16_t value);
// The LastPortError a kind leaves; an unrecognised kind reports 19940 on the port first.
uint16_t ModemResultCode(ComPort port, uint8_t kind);

// The identifier of the first command table entry whose text is text; 0 for none.
uint8_t FindModemCommand(pc::FarPtr state, const rt::CountedString& text);
// A table entry's flags and text; false when the identifier is not in the table.
bool ModemCommandEntry(pc::FarPtr table, uint8_t identifier, uint8_t& flags,
                       rt::CountedString& text);
// The kind and value of a numeric code; false when the table has no such code.
bool ModemCodeEntry(pc::FarPtr table, uint8_t code, uint8_t& kind, uint16_t& value);

// Start-up: places the three tables in memory, makes them the tables new states get,
// and provides ModemHangUp's command form.
void InitHayesCommands();

}  // namespace velkan
