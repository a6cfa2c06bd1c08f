/*
 * Reads one conference's record into the shared conferenceRecord and derives the session's
 * message-base directory from it, opening and closing the file within the call.
 */
#include "kit/bbsfiles/conference.h"

#include "kit/bbsfiles/bbs_files.h"
#include "kit/session/door_session.h"
#include "rt/files.h"

namespace velkan {

ConferenceRecord conferenceRecord{};

void LookUpConference(uint8_t conference) {
  if (conference > highestConference) return;
  rt::FileRec file;
  if (!OpenWithRetries(file, session.bbsDirectory + rt::CountedString("CONFER.CFG"),
                       conferenceRecordSize)) {
    session.messageBaseDir = "NODIR";
    return;
  }
  // Unexpected errors from here on end the program, whatever checking was in force.
  bool checking = rt::IoChecking;
  rt::IoChecking = true;
  // Records count from 0, so conference 5 is record 4; 0 and 1 need no seek and read the first
  // record.
  if (conference >= 2) rt::Seek(file, conference - 1);
  rt::ReadRecord(file, &conferenceRecord);
  rt::Close(file);
  rt::IoChecking = checking;

  rt::CountedString dir = FieldText(conferenceRecord.conferenceDir);
  if (!dir.Empty() && FlagSet(conferenceRecord.messageBaseFlag)) {
    session.messageBaseDir = rt::Copy(dir + rt::CountedString("MSGBASE\\"), 1, 79);
  } else {
    session.messageBaseDir = "NODIR";
  }
}

}  // namespace velkan
