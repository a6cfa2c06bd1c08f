// Prepared screens from text files, sent to the caller and the local screen one
// character at a time, with an optional More prompt every screenful.
#pragma once
#include "rt/counted_string.h"

namespace velkan {

constexpr int displayFileOpenAttempts = 101;

// The exact name if that file exists, else the name with ".ANS" (caller takes ANSI)
// or ".ASC" added; nothing at all when none exists.
void ShowDisplayFile(const rt::CountedString& name, bool withMore);

// Throws away what is queued for the caller, the local type-ahead and what the
// caller has sent.
void FlushCallerIo();

}  // namespace velkan
