// Velkan, files in the board's folders, through the virtual DOS with its sharing rules.
//
// Typed files of records: rt::FileRec with rt::Assign, rt::Reset / rt::Rewrite,
// rt::ReadRecord / rt::WriteRecord, rt::Seek, rt::Close; OpenRecordsWithRetries tries a
// file another node holds for a moment again. Text files: SharedTextFile with
// AssignSharedText (the sharing mode), then rt::ResetText / rt::RewriteText /
// rt::AppendText, rt::ReadLine / rt::WriteLine, rt::CloseText. SetShareMode and
// SetReadOnlyShareMode set the sharing mode of the next opens; FileExists tests a path.
// With rt::IoChecking on (the default) an I/O error ends the door as a run-time error;
// off, rt::IOResult() gives the error of the last operation and clears it.
#pragma once

#include "kit/util/shared_text_file.h"
#include "rt/files.h"
