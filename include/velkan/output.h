// Velkan, output to the caller and the local screen at once.
//
// DoorWrite / DoorWriteLn send a text with its colour codes ("|07", "@X1F") and @MACRO@
// fields expanded; DoorNewLine, DoorClearScreen, DoorSetForeground / DoorSetBackground /
// DoorSetColour (PC colours 0..15, 0..7); DoorSaveCursor / DoorRestoreCursor.
// ShowDisplayFile("NAME", withMore) shows the BBS's prepared screen NAME (.ANS, .GR or
// plain, as the caller's terminal takes), with a More prompt each screenful if asked.
// ShowStatusPage(n) picks the sysop's status bar page; session.statusBanner is its credit.
// Every write watches the carrier: a caller gone ends the door with code 99.
#pragma once

#include "kit/console/file_display.h"
#include "kit/console/status_bar.h"
#include "kit/output/colour_codes.h"
#include "kit/output/output_pipeline.h"
