// The file-exists test, the DOS sharing mode for file opens, and text files opened
// through the DOS handle services with an explicit sharing mode.
#pragma once
#include <cstdint>

#include "rt/counted_string.h"
#include "rt/files.h"

namespace velkan {

// A text file read or written through its 128-byte buffer by the actions its open
// chose. The open mode byte lives in privateWord.
using SharedTextFile = rt::TextRec;

// True when a directory search for the path (cut to 79 characters) finds an ordinary file.
bool FileExists(const rt::CountedString& path);
// The mode byte for the following opens, always with read/write access:
// 42h deny none, 22h deny write, 32h deny read, 12h deny all.
void SetShareMode(bool othersMayRead, bool othersMayWrite);
// The mode byte for reading a file that the BBS and the other nodes keep up to date:
// read-only access, others denied nothing (40h), so a reader keeps no one out.
void SetReadOnlyShareMode();
// Sets the sharing mode and prepares the file; open it with rt::ResetText (or rewrite,
// append) afterwards.
void AssignSharedText(SharedTextFile& file, const rt::CountedString& name, bool othersMayRead,
                      bool othersMayWrite);
// The open action installed by AssignSharedText.
uint16_t SharedTextOpen(rt::TextRec& t);

}  // namespace velkan
