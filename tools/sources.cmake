# The vestral tool's sources, for the host build (tools/CMakeLists.txt) and the Windows build
# (cmake/windows.cmake): every file of tools/ that is not one platform's own, then this
# platform's. A new file of the tool goes into both builds unless it is named below.
set(VESTRAL_TOOL_POSIX_ONLY
    library_posix.cpp system_posix.cpp debug_log_posix.cpp device_map_posix.cpp
    remote_port_posix.cpp private_folder.cpp embedded_adapter.cpp
    # publish and serve: libmosquitto and libmicrohttpd, which the cross toolchain lacks.
    readings.cpp publish_mqtt.cpp metrics_http.cpp)
set(VESTRAL_TOOL_WINDOWS_ONLY
    library_windows.cpp system_windows.cpp debug_log_windows.cpp device_map_windows.cpp
    remote_port_windows.cpp embedded_adapter_none.cpp)

if(WIN32)
  set(other ${VESTRAL_TOOL_POSIX_ONLY})
else()
  set(other ${VESTRAL_TOOL_WINDOWS_ONLY})
endif()
file(GLOB VESTRAL_TOOL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
foreach(file ${other})
  list(REMOVE_ITEM VESTRAL_TOOL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${file})
endforeach()
unset(other)
