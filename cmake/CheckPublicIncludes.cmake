# Fails when a public header includes a project header that is not public
# (an *Internal.h header, a platform folder's header, a header of a program):
# such a header is not installed, so the installed one would not compile.
#   cmake -DSOURCE_DIR=<tree> -DHEADERS=<file listing the public headers,
#         relative to the tree> -P CheckPublicIncludes.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${HEADERS}" public)
set(failures)
foreach(header IN LISTS public)
  file(STRINGS "${SOURCE_DIR}/${header}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
    # C headers include each other from the include/ root.
    if(NOT included IN_LIST public AND NOT "include/${included}" IN_LIST public)
      list(APPEND failures "${header} includes \"${included}\", which is not a public header")
    endif()
  endforeach()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Public headers include headers that are not installed:\n  ${text}")
endif()
list(LENGTH public count)
message(STATUS "${count} public headers include only public headers")
