# Writes the package's machine-readable copyright file from LICENSE, so that
# the licence's words live in one place.
# cmake -DLICENSE=... -DTEMPLATE=... -DCONTACT=... -DOUTPUT=... -P copyright.cmake
file(READ "${LICENSE}" text)
if(NOT text MATCHES "Copyright \\(c\\) ([^\n]+)\n+(.*)$")
  message(FATAL_ERROR "${LICENSE} has no \"Copyright (c) ...\" line")
endif()
set(COPYRIGHT "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" body)
# Continuation lines start with a space; an empty line is a lone " .".
string(REGEX REPLACE "\n\n" "\n.\n" body "${body}")
string(REGEX REPLACE "\n" "\n " body "${body}")
set(LICENSE_TEXT " ${body}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
