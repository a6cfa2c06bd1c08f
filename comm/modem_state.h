// The modem command layer's record for one port, and the DTR hang-up.
#pragma once
#include <cstdint>

#include "comm/port_types.h"
#include "pc/memory.h"
#include "rt/counted_string.h"

namespace velkan {

#pragma pack(push, 1)

// A string[10]: a length byte and ten characters.
struct ShortString10 {
  uint8_t len = 0;
  uint8_t data[10] = {};
};

// Lives on the heap; the handle is its far address, nil for none.
struct ModemState {
  ComPort port;
  rt::CountedString commandText;
  bool verboseResponses;
  bool waitForResponse;
  uint8_t responseEnd;
  uint8_t lineEnd;
  uint8_t speedEnd;
  uint16_t shortTimeout;
  uint16_t longTimeout;
  uint16_t commandDelay;
  ShortString10 commandPrefix;
  uint8_t commandTerminator;
  uint16_t commandFlags;
  rt::CountedString lastResponse;
  int16_t lastNumericCode;
  ShortString10 errorCorrectionMarker;
  bool errorCorrected;
  pc::FarPtr commandTable, responseTable, codeTable;
  int32_t connectSpeed;
};

#pragma pack(pop)

static_assert(sizeof(rt::CountedString) == 256);

// How long DTR stays low in a DTR hang-up.
constexpr int32_t DtrHangUpTicks = 8;

// The tables a new state starts with; the Hayes command services set them.
extern pc::FarPtr defaultCommandTable, defaultResponseTable, defaultCodeTable;

// The command form of the hang-up, provided by the Hayes command services; until
// they set it, asking for that form reports errNotSupported.
extern void (*ModemCommandHangUp)(pc::FarPtr state, uint16_t argument);

inline ModemState* ModemRec(pc::FarPtr state) {
  return pc::Ptr<ModemState>(state);
}

void CreateModemState(pc::FarPtr& state, ComPort port);
void FreeModemState(pc::FarPtr& state);
void ModemHangUp(pc::FarPtr state, uint16_t argument, bool useDtr);

}  // namespace velkan
