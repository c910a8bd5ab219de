# Run by cpack once the package's files are staged and before dpkg-shlibdeps
# works out its dependencies (CPACK_PRE_BUILD_SCRIPTS): writes the
# debian/shlibs.local that dpkg-shlibdeps prefers to libcurl's own symbols
# file, so that the package asks for the libcurl release whose options the
# program sets, under the name of the package that holds the libcurl it was
# built against.
file(REAL_PATH "${CPACK_TOLVANE_CURL_LIBRARY}" library)
execute_process(COMMAND dpkg-query -S "${library}"
                OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "no Debian package holds ${library}: ${error}")
endif()
string(REGEX MATCH "^[^:,]+" package "${owner}")
get_filename_component(name "${library}" NAME)
# "libcurl.so.4.8.0": shlibs name "libcurl", version "4".
string(REGEX MATCH "^(lib[^.]+)\\.so\\.([0-9]+)" soname "${name}")
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/debian/shlibs.local"
     "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${package} (>= ${CPACK_TOLVANE_CURL_MINIMUM})\n")
