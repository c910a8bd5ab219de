# Writes the manual page from its template, with the README's Troubleshooting
# section in place of @TROUBLESHOOTING@, so that the advice is written once.
# The section is a list of "- **Problem.** Advice" items using only **bold**,
# *italic* and `code`; anything else stops the build rather than reaching the
# page as stray Markdown.
# cmake -DREADME=... -DTEMPLATE=... -DPROJECT_VERSION=... -DOUTPUT=... -P manpage.cmake
file(READ "${README}" readme)
if(NOT readme MATCHES "\n## Troubleshooting\n+(.*)$")
  message(FATAL_ERROR "${README} has no Troubleshooting section")
endif()
set(section "${CMAKE_MATCH_1}")
string(FIND "${section}" "\n#" end)
if(end GREATER -1)
  string(SUBSTRING "${section}" 0 ${end} section)
endif()
string(STRIP "${section}" section)
if(section MATCHES "[][<>\\\\|]|!\\[|\n[^- \n]")
  message(FATAL_ERROR "${README}: the Troubleshooting section holds markup the manual page "
                      "cannot take: keep to a list of - **Problem.** Advice items")
endif()

# roff: a minus in code is a minus sign, the arrow is groff's, and no line
# may start with a control character.
string(REPLACE "→" "\\(->" section "${section}")
string(REGEX MATCHALL "`[^`]+`" spans "${section}")
foreach(span IN LISTS spans)
  string(REGEX REPLACE "^`(.*)`$" "\\\\fB\\1\\\\fR" code "${span}")
  string(REPLACE "-" "\\-" code "${code}")
  string(REPLACE "${span}" "${code}" section "${section}")
endforeach()
# A problem wrapped over several lines of the README is one tag line.
string(REGEX MATCHALL "\\*\\*[^*]+\\*\\*" problems "${section}")
foreach(problem IN LISTS problems)
  string(REGEX REPLACE "\n +" " " joined "${problem}")
  string(REPLACE "${problem}" "${joined}" section "${section}")
endforeach()
# One item: .TP, the problem in bold as the tag, the advice as the body.
string(REGEX REPLACE "(^|\n)- \\*\\*([^*]+)\\*\\* *" "\\1.TP\n\\\\fB\\2\\\\fR\n" section
       "${section}")
if(section MATCHES "\\*\\*")
  message(FATAL_ERROR "${README}: bold in the Troubleshooting section only opens an item")
endif()
string(REGEX REPLACE "\\*([^*]+)\\*" "\\\\fI\\1\\\\fR" section "${section}")
string(REGEX REPLACE "\n +" "\n" section "${section}")
string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" section "${section}")
string(REPLACE "\n\\&.TP\n" "\n.TP\n" section "${section}")
set(TROUBLESHOOTING "${section}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
