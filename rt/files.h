// Typed files and text files over DOS handles, with IOResult and FileMode as a DOS
// compiler's run-time library has them. Every operation goes through INT 21h.
//
// I/O checking: while IoChecking is on, a failing operation ends the program with a
// runtime error of that I/O number; while it is off the error waits in IOResult and
// further file operations do nothing until IOResult has been read.
#pragma once
#include <cstdint>
#include <string>

#include "pc/memory.h"
#include "rt/counted_string.h"

namespace rt {

extern bool IoChecking;  // default on
// Access and sharing bits for Reset of typed files: 0 read, 1 write, 2 read/write,
// plus the DOS share bits (10h deny all, 20h deny write, 30h deny read, 40h deny none).
extern uint8_t FileMode;  // default 2

uint16_t IOResult();      // the last I/O error, then 0
uint16_t PeekIOResult();  // without clearing (the kit's exit report)
void SetInOutRes(uint16_t code);
// The DOS name of the last file that would not open or be made ("" before any).
const std::string& LastFailedFileName();

constexpr uint16_t fmClosed = 0xD7B0;
constexpr uint16_t fmInput = 0xD7B1;
constexpr uint16_t fmOutput = 0xD7B2;
constexpr uint16_t fmInOut = 0xD7B3;

// A typed (or untyped) file: fixed-size records.
struct FileRec {
  uint16_t handle = 0xFFFF;
  uint16_t mode = fmClosed;
  uint16_t recSize = 128;
  char name[80] = {};
};

void Assign(FileRec& f, const CountedString& name);
void Reset(FileRec& f, uint16_t recSize);    // open existing with FileMode
void Rewrite(FileRec& f, uint16_t recSize);  // create or truncate
void Close(FileRec& f);
void Seek(FileRec& f, int32_t record);
// Reads one record; a short read is error 100 ("disk read error").
void ReadRecord(FileRec& f, void* record);
void WriteRecord(FileRec& f, const void* record);  // short write: error 101
int32_t FileSize(FileRec& f);                      // in records
int32_t FilePos(FileRec& f);
bool Eof(FileRec& f);
void Erase(FileRec& f);
void Truncate(FileRec& f);
// Untyped block transfer (count in records); result is the records moved.
uint16_t BlockRead(FileRec& f, void* buf, uint16_t count);
uint16_t BlockWrite(FileRec& f, const void* buf, uint16_t count);

// A text file with a device driver of four actions, as DOS compilers' text files have.
struct TextRec;
using TextFunc = uint16_t (*)(TextRec& t);  // returns 0 or an I/O error

struct TextRec {
  uint16_t handle = 0xFFFF;
  uint16_t mode = fmClosed;
  uint16_t bufSize = 128;
  uint16_t privateWord = 0;
  uint16_t bufPos = 0;
  uint16_t bufEnd = 0;
  TextFunc openFunc = nullptr;
  TextFunc inOutFunc = nullptr;
  TextFunc flushFunc = nullptr;
  TextFunc closeFunc = nullptr;
  uint8_t userData[16] = {};
  char name[80] = {};
  uint8_t buffer[128] = {};
};

// Assigns a DOS file (or, with an empty name, standard input/output).
void AssignText(TextRec& t, const CountedString& name);
// The open calls set mode (fmInput / fmOutput / fmInOut for append) and call openFunc.
void ResetText(TextRec& t);
void RewriteText(TextRec& t);
void AppendText(TextRec& t);
void CloseText(TextRec& t);
bool EofText(TextRec& t);
bool EolnText(TextRec& t);
// Read one character (the text's end gives ^Z).
uint8_t ReadChar(TextRec& t);
// Reads up to the line end (CR LF, LF or the end), at most 255 characters.
void ReadLine(TextRec& t, CountedString& s);
void WriteText(TextRec& t, const CountedString& s);
void WriteLine(TextRec& t, const CountedString& s);
void FlushText(TextRec& t);

// The program's standard text files. Output goes through the console unit once it has
// started (AssignCrt); until then through DOS handle 1.
extern TextRec Input;
extern TextRec Output;
void InitStandardFiles();

// DOS helpers shared by the file units: a path put into the arena for DS:DX.
pc::FarPtr TransferPath(const char* asciiz);
pc::FarPtr TransferBuffer();  // 64 KiB scratch the file units copy through

}  // namespace rt
