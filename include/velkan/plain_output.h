// Velkan, output that expands nothing, and the cursor.
//
// DoorWriteVerbatim(text) sends text with no "|07", "@X1F" or @MACRO@ expanded: for
// stored text a caller typed. Control characters other than CR, LF, BS and TAB go out
// as ".". DoorGotoXY(column, row) (from 1, 1 at the top left) and DoorClearToEndOfLine
// send nothing at all to a caller without ANSI (session.ansiEnabled off).
#pragma once

#include "kit/output/plain_output.h"
