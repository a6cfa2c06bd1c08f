#!/bin/sh
# The strip of the package's programs (cpack's, through CMAKE_STRIP): symbols and the
# compilers' .comment sections out.
exec strip --remove-section=.comment "$@"
