// The output calls for std::string and std::string_view, in pieces the kit's texts hold.
#include <cstring>

#include "kit/output/output_pipeline.h"
#include "kit/output/plain_output.h"

namespace velkan {

namespace {

constexpr size_t kPiece = 255;
// How far back from a piece's end a code's start is looked for: longer than any code or
// macro the passes know.
constexpr size_t kCodeReach = 32;

// Where the next piece of text must end so that no "|07", "@X1F" or "@MACRO@" straddles
// two pieces: before the first code start near the end, when there is one.
size_t PieceEnd(std::string_view text) {
  if (text.size() <= kPiece) return text.size();
  for (size_t i = kPiece - kCodeReach; i < kPiece; ++i)
    if (text[i] == '|' || text[i] == '@') return i;
  return kPiece;
}

void WritePieces(std::string_view text, bool lineEnd) {
  while (text.size() > kPiece) {
    size_t end = PieceEnd(text);
    DoorWrite(rt::CountedString(text.substr(0, end)));
    text.remove_prefix(end);
  }
  if (lineEnd)
    DoorWriteLn(rt::CountedString(text));
  else
    DoorWrite(rt::CountedString(text));
}

}  // namespace

void DoorWrite(const char* text) {
  WritePieces(std::string_view(text, std::strlen(text)), false);
}
void DoorWrite(std::string_view text) {
  WritePieces(text, false);
}
void DoorWrite(const std::string& text) {
  WritePieces(text, false);
}
void DoorWriteLn(const char* text) {
  WritePieces(std::string_view(text, std::strlen(text)), true);
}
void DoorWriteLn(std::string_view text) {
  WritePieces(text, true);
}
void DoorWriteLn(const std::string& text) {
  WritePieces(text, true);
}

void DoorWriteVerbatim(const char* text) {
  DoorWriteVerbatim(std::string_view(text, std::strlen(text)));
}
void DoorWriteVerbatim(std::string_view text) {
  do {
    size_t n = text.size() < kPiece ? text.size() : kPiece;
    DoorWriteVerbatim(rt::CountedString(text.substr(0, n)));
    text.remove_prefix(n);
  } while (!text.empty());
}
void DoorWriteVerbatim(const std::string& text) {
  DoorWriteVerbatim(std::string_view(text));
}

}  // namespace velkan
