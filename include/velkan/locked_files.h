// Velkan, changing a file other nodes share.
//
// DoorAppendLineLocked(path, line) adds one CR LF line at the end of a text file (made
// when missing), DoorAppendLocked(path, bytes, n) any bytes; DoorUpdateRecordLocked(path,
// size, number, update, context) reads one fixed-size record, lets update change it and
// writes it back (a record just past the end is added). Each holds the file against other
// writers while it works, so lines from two nodes never mix; while another program holds
// it, the call tries again every LockWait::retryDelayMs, telling the caller once (the kit
// text KitTextId::kFileBusy), up to LockWait::timeoutSeconds (10), watching the carrier.
// They return 0 or the DOS error: lockBusyError when the file stayed held, and then
// nothing was written.
#pragma once

#include "kit/util/locked_file.h"
