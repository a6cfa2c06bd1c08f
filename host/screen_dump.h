// The local screen written to a file: the rows as text (CP437 shown as UTF-8, every
// column, trailing blanks kept), a line "--", then per row the attribute bytes as
// upper-case hexadecimal digits.
#pragma once
#include <string>

namespace host {

std::string ScreenDumpText();
// False with the reason (the system's words) when the file could not be written whole.
bool WriteScreenDump(const char* path, std::string* error = nullptr);

}  // namespace host
