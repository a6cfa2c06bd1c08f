// Velkan, the call: who the caller is and what the board is, as the session found them.
//
// session: the one call's state (nodeNumber, localMode, ansiEnabled, timeLimitMinutes,
// bbsDirectory, statusBanner, ...). dropFile: the caller's record from the node's drop
// file (userName, userLocation, securityLevel, timeLeftMinutes, ...); bbsConfig: the
// board's (boardName, sysopName, ...). FieldText(field) gives a record's string field as
// a text. Changes to dropFile go back to the BBS at every end of the door.
// ReportActivity / ActivityScope tell the sysop's tools what the door is doing;
// ReportEnd(reason) says why the call ends, just before rt::Halt.
#pragma once

#include "kit/bbsfiles/bbs_files.h"
#include "kit/bbsfiles/records.h"
#include "kit/session/door_session.h"
#include "kit/session/node_report.h"
