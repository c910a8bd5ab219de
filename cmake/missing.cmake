# The Debian packages that building needs and this machine lacks, gathered
# over the whole configure so that one run names them all, rather than one
# per run. Each check is made without REQUIRED and reported here:
#   tolvane_need(FOUND_VARIABLE PACKAGE...)   after a find_package,
#                                             pkg_check_modules or find_*
#   tolvane_stop_if_missing()                 once, after the last check
function(tolvane_need found)
  if(NOT ${found})
    set_property(GLOBAL APPEND PROPERTY TOLVANE_MISSING_PACKAGES ${ARGN})
  endif()
endfunction()

function(tolvane_stop_if_missing)
  get_property(missing GLOBAL PROPERTY TOLVANE_MISSING_PACKAGES)
  if(missing)
    list(REMOVE_DUPLICATES missing)
    list(JOIN missing " " packages)
    message(FATAL_ERROR "Building needs packages this system lacks. As root:\n"
                        "  apt-get update && apt-get install -y ${packages}")
  endif()
endfunction()
