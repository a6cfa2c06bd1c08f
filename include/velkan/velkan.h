// Velkan, the BBS door kit: everything a door uses, in one include.
//   #include <velkan/velkan.h>
// Each header below is documented on its own; a door includes only velkan/ headers.
// A new public header goes in include/velkan/ with one include line here.
#pragma once

#include "velkan/door.h"
#include "velkan/exit.h"
#include "velkan/files.h"
#include "velkan/hooks.h"
#include "velkan/input.h"
#include "velkan/line_input.h"
#include "velkan/locked_files.h"
#include "velkan/output.h"
#include "velkan/plain_output.h"
#include "velkan/session.h"
#include "velkan/switches.h"
#include "velkan/text.h"
#include "velkan/texts.h"
#include "velkan/who_is_on.h"
