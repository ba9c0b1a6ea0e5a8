# The vestral tool's sources, for the host build (tools/CMakeLists.txt) and the Windows build
# (cmake/windows.cmake): the files of tools/ and of its folders commands/, services/ and
# platform/, less the other platform's. A file named *_posix.cpp is the Linux build's alone, one
# named *_windows.cpp the Windows build's; services/ (publish and serve) is the Linux build's
# alone, since the cross toolchain has no MQTT or HTTP library. Headers are included by their
# path from tools/ ("commands/commands.h"), which VESTRAL_TOOL_INCLUDE names.
set(VESTRAL_TOOL_INCLUDE ${CMAKE_CURRENT_LIST_DIR})
file(GLOB VESTRAL_TOOL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp
     ${CMAKE_CURRENT_LIST_DIR}/commands/*.cpp ${CMAKE_CURRENT_LIST_DIR}/services/*.cpp
     ${CMAKE_CURRENT_LIST_DIR}/platform/*.cpp)
if(WIN32)
  list(FILTER VESTRAL_TOOL_SOURCES EXCLUDE REGEX "(_posix\\.cpp|/services/[^/]*)$")
else()
  list(FILTER VESTRAL_TOOL_SOURCES EXCLUDE REGEX "_windows\\.cpp$")
endif()
