// Velkan, texts: rt::CountedString (at most 255 CP437 bytes, built from a const char*, a
// std::string_view or a char, joined with +), and the helpers the kit's screens use:
// NumberText(value, width), PadText / CentreText(text, width, fill), UpperText,
// TextToNumber, TimeText / DateText(form).
#pragma once

#include "kit/util/text_helpers.h"
#include "rt/counted_string.h"
