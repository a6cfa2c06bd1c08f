// The BBS's files as the session opens them: the drop file and the configuration,
// loaded at start-up and written back at exit through the handles they were read with,
// and the open with retries every BBS file goes through.
#pragma once
#include <cstdint>

#include "kit/bbsfiles/records.h"
#include "rt/counted_string.h"
#include "rt/files.h"

namespace velkan {

// The node's drop file and the board's configuration for this session.
extern DropFileRecord dropFile;
extern BbsConfigRecord bbsConfig;
// The typed files they were read through; kept for the write-back.
extern rt::FileRec dropFileHandle;
extern rt::FileRec bbsConfigHandle;
// Whether the start-up read found the whole record; only such a record goes back.
extern bool dropFileReadWhole;
extern bool bbsConfigReadWhole;
// With a caller's line (pc::nodeStatus.callerLineCom): why the first of the two records
// could not be read, for the start-up to say; empty when both were.
extern rt::CountedString recordsFault;
// The first write-back at exit that failed: its DOS or I/O error number (0: none) and
// the file with what went wrong, for the end to name.
extern uint8_t writeBackError;
extern rt::CountedString writeBackFault;

// Another node may hold a BBS file for a moment; the open is simply tried again.
constexpr uint8_t maxOpenAttempts = 21;

// Opens an existing file of records for reading and writing with the file-open mode now
// in force, up to 21 times back to back, stopping at the first success. Leaves the count
// in session.openAttempts and the last try's I/O result in session.lastIoResult.
bool OpenRecordsWithRetries(rt::FileRec& file, const rt::CountedString& path, uint16_t recordSize);
// The same with other programs allowed to read the file meanwhile but not to write it.
bool OpenWithRetries(rt::FileRec& file, const rt::CountedString& path, uint16_t recordSize);

// BBS directory + "PCEDOOR.DA" / "EXPRESS.CF" + the node number in decimal.
rt::CountedString DropFilePath();
rt::CountedString BbsConfigPath();

// Read the two records at start-up and take the session's settings from the drop file.
// A file that is missing or cannot be opened leaves its loaded flag off.
void LoadDropFile();
void LoadBbsConfig();

// The write-back at exit, each with others denied all access meanwhile. The drop file
// gets minutesLeft as its time left when the time limit is enforced (in memory even when
// the file cannot be opened); the configuration goes back as it came. A file whose
// record was read short is left as it is. A file that cannot be opened, or a write or
// close error, is kept in writeBackError and writeBackFault.
void WriteBackDropFile(int16_t minutesLeft);
void WriteBackBbsConfig();

}  // namespace velkan
