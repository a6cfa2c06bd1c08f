// What the door's half of program swapping and its resident code share.
#pragma once
#include <cstdint>

#include "pc/cpu.h"
#include "shell/program_swap.h"

namespace velkan::swap {

pc::Registers Dos(pc::Registers r);
bool DosFailed(const pc::Registers& r);

// The PSP's fields that swapping works on.
constexpr uint16_t kPspEnvironment = 0x2C, kPspHandles = 0x18, kPspHandleCount = 0x32,
                   kPspHandlePtr = 0x34;
constexpr uint16_t kHandles = 20;
constexpr uint8_t kUnusedHandle = 0xFF;
constexpr uint16_t kNotRedirected = 0xFFFF;

// Each redirected standard stream refers again to the duplicate saved at B6h, which is
// then closed: the file the child had goes, the stream the door had stays.
void PutBackStandardStreams(uint16_t psp);

// The MCB fields.
uint8_t McbSignature(uint16_t mcb);
uint16_t McbOwner(uint16_t mcb);
uint16_t McbSize(uint16_t mcb);
inline uint16_t NextMcb(uint16_t mcb) {
  return uint16_t(mcb + 1 + McbSize(mcb));
}

// Calls the XMS driver at its far entry.
void CallXms(uint32_t entry, pc::Registers& r);

// The resident routines, placed at their addresses in the resident area.
void StartRoutine(pc::Registers& r);
void RecreateBlock(pc::Registers& r);
void BareIret(pc::Registers& r);
pc::Routine SwapInRoutine(SwapMethod method);

// File pieces: 800h paragraphs while more than 8FFh remain, then the rest.
constexpr uint16_t kFilePiece = 0x800, kFileLastPieceMax = 0x8FF;
constexpr uint16_t kEmsPageParagraphs = 0x400;

}  // namespace velkan::swap
