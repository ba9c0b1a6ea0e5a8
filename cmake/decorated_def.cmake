# Script mode: writes a module definition whose names carry the stdcall decoration that callers'
# compilers give them (ZNGetVersion@4), taken from an object file that references every export
# through the callers' header. dlltool and llvm-dlltool, with --kill-at, make from it an import
# library that resolves a caller's _ZNGetVersion@4 to the DLL's plain export ZNGetVersion.
#
#   cmake -DNM=... -DOBJECT=... -DDEF=VESTRAL.def -DHEADER=vestral.h -DOUTPUT=... -P decorated_def.cmake
execute_process(COMMAND ${NM} ${OBJECT} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} ${OBJECT} failed")
endif()
file(STRINGS ${DEF} lines)
set(text "")
foreach(line ${lines})
  if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)")
    set(name ${CMAKE_MATCH_1})
    set(ordinal ${CMAKE_MATCH_2})
    if(NOT symbols MATCHES "U _${name}@([0-9]+)")
      message(FATAL_ERROR "${OBJECT} does not reference ${name}: is it declared in ${HEADER}?")
    endif()
    string(APPEND text "    ${name}@${CMAKE_MATCH_1} @${ordinal}\n")
  else()
    string(APPEND text "${line}\n")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${text}")
