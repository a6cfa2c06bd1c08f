// The conference lookup in CONFER.CFG, for the conference-name macro and the
// message-base directory.
#pragma once
#include <cstdint>

#include "kit/bbsfiles/records.h"

namespace velkan {

// The record last read; all zero (an empty name) until a lookup succeeds.
extern ConferenceRecord conferenceRecord;

// Conferences above this have no record to look up.
constexpr uint8_t highestConference = 200;

// Reads the conference's record from BBS directory + "CONFER.CFG" into conferenceRecord
// and sets session.messageBaseDir to its message base ("NODIR" when it has none or the
// file cannot be opened). Conferences 0 and 1 share the first record. A read error after
// a good open ends the program with that runtime error.
void LookUpConference(uint8_t conference);

}  // namespace velkan
