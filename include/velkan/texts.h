// Velkan, the kit's words to the caller, replaceable for a translation.
//
// SetKitText(KitTextId::kYes, "Ja") replaces one; KitText(id) gives the one in use;
// ResetKitTexts puts the defaults back.
#pragma once

#include "kit/output/kit_texts.h"
