// `velkan web`: the sysop's live view of every node in a browser.
#pragma once

namespace velkan::web {

// argv[0] is "web"; the result is the program's exit code.
int WebCommand(int argc, char** argv);

}  // namespace velkan::web
