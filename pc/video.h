// The text-mode display adapter: video memory, the BIOS data area's video fields and
// the INT 10h services DOS programs of the era use. The screen is the video memory;
// the host terminal and the screen dump read it through the helpers below.
#pragma once
#include <cstdint>
#include <string>

#include "pc/memory.h"

namespace pc {

enum class VideoKind : uint8_t { Vga, Ega, Mono };

// "vga", "ega", "mono" (any case). False for anything else.
bool ParseVideoKind(const char* text, VideoKind& kind);

// Points INT 10h at the video BIOS and sets the adapter's start-up mode (03h, or 07h
// on a monochrome adapter) with a cleared screen.
void InstallVideo(VideoKind kind);
VideoKind InstalledVideoKind();

// The current mode as the BIOS data area describes it.
uint8_t VideoMode();
int VideoRows();
int VideoCols();
FarPtr VideoBase();  // B800:0000, or B000:0000 in mode 07h

struct VideoCursor {
  uint8_t row = 0, col = 0;            // page 0, 0-based
  uint8_t startLine = 6, endLine = 7;  // the cursor type
  bool hidden = false;
};
VideoCursor GetVideoCursor();
// Cursor type bit 5 of the start line switches the cursor off.
constexpr bool CursorTypeHidden(uint8_t startLine) {
  return (startLine & 0x20) != 0;
}

// Grows whenever the screen's cells, size, mode or cursor differ from what they were
// at the previous call. Programs write video memory directly, so changes are found by
// comparing, which is cheap at these sizes.
uint32_t VideoChangeCount();

// Cell access for the host side and tests (0-based; outside the screen: blank, 07h).
uint8_t VideoChar(int row, int col);
uint8_t VideoAttr(int row, int col);
// A row's characters as CP437 bytes, all columns.
std::string VideoRowText(int row);

}  // namespace pc
