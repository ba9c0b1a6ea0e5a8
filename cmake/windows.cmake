# The Windows build: VESTRAL.DLL, VESFIL.DLL and VESDEV.DLL with their version resources, the
# import libraries, vestral.exe, and the programs that the Wine runs use.
enable_language(RC)

# The toolchain's runtime is linked in, so the DLL imports only what every Windows has.
set(VESTRAL_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

# A version resource (product name, file version, description) for a module.
function(vestral_version_resource target file description type)
  set(VESTRAL_RC_FILE ${file})
  get_filename_component(VESTRAL_RC_NAME ${file} NAME_WE)
  set(VESTRAL_RC_DESCRIPTION ${description})
  set(VESTRAL_RC_TYPE ${type})
  set(rc ${CMAKE_BINARY_DIR}/${target}.version.rc)
  configure_file(${CMAKE_SOURCE_DIR}/src/exports/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# The linker's own import libraries are not the ones shipped (cmake/import_libraries.cmake).
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linker-import)

add_library(VESTRAL SHARED ${VESTRAL_LIBRARY_SOURCES} ${CMAKE_SOURCE_DIR}/src/exports/VESTRAL.def)
# CMake would define TARGET_EXPORTS while it compiles a DLL (DEFINE_SYMBOL); VESTRAL_EXPORTS
# and VESDEV_EXPORTS are the headers' tables of exports, and the sources need no such symbol.
set_target_properties(VESTRAL PROPERTIES PREFIX "" OUTPUT_NAME "VESTRAL" SUFFIX ".DLL" DEFINE_SYMBOL "")
target_include_directories(VESTRAL PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/platform
                                           ${CMAKE_SOURCE_DIR}/include)
target_compile_options(VESTRAL PRIVATE ${VESTRAL_WARNINGS})
target_compile_definitions(VESTRAL PRIVATE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
# The .def names every export undecorated; --kill-at drops the @n of the stdcall names.
# Without --exclude-all-symbols the linker exports every global symbol whenever the .def lists
# none, and a symbol that the .def lacks would never be noticed.
target_link_options(VESTRAL PRIVATE ${VESTRAL_STATIC_RUNTIME} -Wl,--kill-at -Wl,--enable-stdcall-fixup
                   -Wl,--exclude-all-symbols)
target_link_libraries(VESTRAL PRIVATE advapi32)
vestral_version_resource(VESTRAL VESTRAL.DLL
                         "Driver library for the SK4410R serial-port adapter (RQ6204 chip)" VFT_DLL)

# The sibling library that the device search loads from beside VESTRAL.DLL.
add_library(VESFIL SHARED ${VESTRAL_VESFIL_SOURCES} ${CMAKE_SOURCE_DIR}/src/exports/VESFIL.def)
set_target_properties(VESFIL PROPERTIES PREFIX "" OUTPUT_NAME "VESFIL" SUFFIX ".DLL" DEFINE_SYMBOL "")
target_include_directories(VESFIL PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(VESFIL PRIVATE ${VESTRAL_WARNINGS})
target_link_options(VESFIL PRIVATE ${VESTRAL_STATIC_RUNTIME} -Wl,--kill-at -Wl,--enable-stdcall-fixup
                   -Wl,--exclude-all-symbols)
vestral_version_resource(VESFIL VESFIL.DLL "Device search state library of VESTRAL" VFT_DLL)

# The device layer: VESDEV.DLL beside VESTRAL.DLL, a caller of its exports that finds them at
# run time (in the process, else beside itself), so it imports nothing of VESTRAL.
add_library(VESDEV SHARED ${VESTRAL_DEVICE_SOURCES} ${CMAKE_SOURCE_DIR}/siblings/vesdev/vestral_binding_windows.cpp
            ${CMAKE_SOURCE_DIR}/siblings/vesdev/device_clock_windows.cpp ${CMAKE_SOURCE_DIR}/siblings/vesdev/VESDEV.def)
set_target_properties(VESDEV PROPERTIES PREFIX "" OUTPUT_NAME "VESDEV" SUFFIX ".DLL" DEFINE_SYMBOL "")
target_include_directories(VESDEV PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(VESDEV PRIVATE ${VESTRAL_WARNINGS})
target_compile_definitions(VESDEV PRIVATE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
target_link_options(VESDEV PRIVATE ${VESTRAL_STATIC_RUNTIME} -Wl,--kill-at -Wl,--enable-stdcall-fixup
                   -Wl,--exclude-all-symbols)
vestral_version_resource(VESDEV VESDEV.DLL
                         "Device library of VESTRAL: temperature sensors and memories" VFT_DLL)

include(${CMAKE_SOURCE_DIR}/cmake/import_libraries.cmake)

# vestral.exe: loads VESTRAL.DLL from its own folder at run time, as the Linux build does.
include(${CMAKE_SOURCE_DIR}/tools/sources.cmake)
add_executable(vestral_tool ${VESTRAL_TOOL_SOURCES})
set_target_properties(vestral_tool PROPERTIES OUTPUT_NAME vestral)
target_include_directories(vestral_tool PRIVATE ${VESTRAL_TOOL_INCLUDE} ${CMAKE_SOURCE_DIR}/include)
include(${CMAKE_SOURCE_DIR}/cmake/json_library.cmake)
target_include_directories(vestral_tool SYSTEM PRIVATE ${VESTRAL_JSON_INCLUDE})
target_compile_options(vestral_tool PRIVATE ${VESTRAL_WARNINGS})
target_compile_definitions(vestral_tool PRIVATE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601
                           VESTRAL_TOOL_VERSION="${PROJECT_VERSION}")
target_link_options(vestral_tool PRIVATE ${VESTRAL_STATIC_RUNTIME})
vestral_version_resource(vestral_tool vestral.exe "Command-line tool of VESTRAL" VFT_APP)
add_dependencies(vestral_tool VESTRAL VESFIL VESDEV)

# Callers linked through the import libraries, for the Wine runs: the outside caller of the
# package test built by mingw, and one built as an MSVC program is (clang for the MSVC ABI,
# lld-link) when those tools are here.
set(linked ${CMAKE_SOURCE_DIR}/tests/windows/linked)
add_executable(import_caller ${CMAKE_SOURCE_DIR}/tests/package/find_devices.c)
target_include_directories(import_caller PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(import_caller PRIVATE ${VESTRAL_WARNINGS})
target_link_options(import_caller PRIVATE ${VESTRAL_STATIC_RUNTIME})
target_link_libraries(import_caller PRIVATE ${VESTRAL_MINGW_IMPORT_LIBRARY})
add_dependencies(import_caller vestral_import_libraries)

# The C example of docs/callers.md, linked through the import libraries of VESTRAL.DLL and
# VESDEV.DLL, as a caller of both builds it.
file(READ ${CMAKE_SOURCE_DIR}/docs/callers.md callers_page)
string(FIND "${callers_page}" "```c\n" example_start)
string(SUBSTRING "${callers_page}" ${example_start} -1 example)
string(FIND "${example}" "\n```\n" example_end)
math(EXPR example_length "${example_end} - 5")
string(SUBSTRING "${example}" 5 ${example_length} example)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/devices_example.c CONTENT "${example}\n" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/callers.md)
add_executable(devices_example ${CMAKE_BINARY_DIR}/devices_example.c)
target_include_directories(devices_example PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(devices_example PRIVATE ${VESTRAL_WARNINGS})
target_link_options(devices_example PRIVATE ${VESTRAL_STATIC_RUNTIME})
target_link_libraries(devices_example PRIVATE ${VESDEV_MINGW_IMPORT_LIBRARY}
                      ${VESTRAL_MINGW_IMPORT_LIBRARY})
add_dependencies(devices_example vestral_import_libraries vesdev_import_libraries)

find_program(VESTRAL_CLANG NAMES clang clang-16 clang-15 clang-14)
find_program(VESTRAL_LLD_LINK NAMES lld-link lld-link-16 lld-link-15 lld-link-14)
if(VESTRAL_CLANG AND VESTRAL_LLD_LINK)
  set(msvc ${CMAKE_BINARY_DIR}/msvc)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/msvc_caller.exe
    COMMAND ${CMAKE_COMMAND} -E make_directory ${msvc}
    COMMAND ${VESTRAL_CLANG} --target=i686-pc-windows-msvc -ffreestanding -fno-builtin -O1 -Wall
            -Wextra ${VESTRAL_WERROR_FLAG} -I${CMAKE_SOURCE_DIR}/include -c ${linked}/msvc_caller.c
            -o ${msvc}/msvc_caller.obj
    COMMAND ${VESTRAL_LLVM_DLLTOOL} -m i386 -k -d ${linked}/kernel32.def -l ${msvc}/kernel32.lib
    COMMAND ${VESTRAL_LLD_LINK} /nologo /entry:start /subsystem:console /nodefaultlib
            /out:${CMAKE_BINARY_DIR}/msvc_caller.exe ${msvc}/msvc_caller.obj
            ${VESTRAL_MSVC_IMPORT_LIBRARY} ${msvc}/kernel32.lib
    DEPENDS ${linked}/msvc_caller.c ${linked}/kernel32.def ${VESTRAL_MSVC_IMPORT_LIBRARY}
            ${CMAKE_SOURCE_DIR}/include/vestral.h
    COMMENT "Linking msvc_caller.exe with lld-link against VESTRAL.lib"
    VERBATIM)
  add_custom_target(msvc_caller ALL DEPENDS ${CMAKE_BINARY_DIR}/msvc_caller.exe)
else()
  message(STATUS "clang or lld-link not found: msvc_caller.exe is not built")
endif()

install(FILES $<TARGET_FILE:VESTRAL> $<TARGET_FILE:VESFIL> $<TARGET_FILE:VESDEV> DESTINATION bin)
install(PROGRAMS $<TARGET_FILE:vestral_tool> DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/include/vestral.h ${CMAKE_SOURCE_DIR}/include/vesdev.h
        DESTINATION include)
install(FILES ${VESTRAL_MINGW_IMPORT_LIBRARY} ${VESTRAL_MSVC_IMPORT_LIBRARY}
        ${VESDEV_MINGW_IMPORT_LIBRARY} ${VESDEV_MSVC_IMPORT_LIBRARY} DESTINATION lib)
include(${CMAKE_SOURCE_DIR}/cmake/python_package.cmake)

file(GLOB VESTRAL_WINDOWS_PROGRAMS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*.cpp)
foreach(source ${VESTRAL_WINDOWS_PROGRAMS})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${VESTRAL_WARNINGS})
  target_link_options(${name} PRIVATE ${VESTRAL_STATIC_RUNTIME})
endforeach()

# A stand-in VESFIL.DLL for the Wine runs, which plant it where the library must never load its
# sibling from. Built for the tests only, apart from the product (in planted/).
add_library(planted_VESFIL SHARED ${CMAKE_SOURCE_DIR}/tests/windows/planted/VESFIL.cpp
                                  ${CMAKE_SOURCE_DIR}/src/exports/VESFIL.def)
set_target_properties(planted_VESFIL PROPERTIES PREFIX "" OUTPUT_NAME "VESFIL" SUFFIX ".DLL"
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/planted
                      ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/planted)
target_compile_options(planted_VESFIL PRIVATE ${VESTRAL_WARNINGS})
target_link_options(planted_VESFIL PRIVATE ${VESTRAL_STATIC_RUNTIME} -Wl,--kill-at
                   -Wl,--enable-stdcall-fixup -Wl,--exclude-all-symbols)
