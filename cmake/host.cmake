# The host build: libvestral.so over the host layer, the tests, the emulator and the tools.

set(VESTRAL_SANITIZE OFF CACHE STRING
    "Sanitizers: ON (AddressSanitizer and UndefinedBehaviorSanitizer), thread, or OFF")
if(VESTRAL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(VESTRAL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz targets of fuzz/ need clang's libFuzzer; another compiler skips them.
option(VESTRAL_FUZZ "Build the fuzz targets (clang only)" OFF)
if(VESTRAL_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(STATUS "VESTRAL_FUZZ: ${CMAKE_CXX_COMPILER_ID} has no libFuzzer; fuzz targets skipped")
  set(VESTRAL_FUZZ OFF)
endif()
if(VESTRAL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  # fuzz/run.sh counts the edges of the library's own sources by their file names, which only
  # debug information gives: line tables at least, in every build type.
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
    add_compile_options(-gline-tables-only)
  endif()
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

find_package(Threads REQUIRED)

# The host layer: the Win32 subset that the library uses.
file(GLOB_RECURSE VESTRAL_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/host/*.cpp)
add_library(vestral_host STATIC ${VESTRAL_HOST_SOURCES})
target_include_directories(vestral_host PUBLIC ${CMAKE_SOURCE_DIR}/platform)
target_compile_options(vestral_host PRIVATE ${VESTRAL_WARNINGS})
target_link_libraries(vestral_host PUBLIC Threads::Threads ${CMAKE_DL_LIBS})

# The library's code, for libvestral.so and for tests that call its internal operations.
add_library(vestral_core STATIC ${VESTRAL_LIBRARY_SOURCES})
target_include_directories(vestral_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
target_compile_options(vestral_core PRIVATE ${VESTRAL_WARNINGS})
target_link_libraries(vestral_core PUBLIC vestral_host)

include(GNUInstallDirs)
# libvestral.so.3 (the product's major version) -> libvestral.so.3.20.0.
set(VESTRAL_SOVERSION ${PROJECT_VERSION_MAJOR})
add_library(vestral SHARED ${CMAKE_SOURCE_DIR}/src/shared/host_load_hooks.cpp)
set_target_properties(vestral PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${VESTRAL_SOVERSION})
target_include_directories(vestral INTERFACE $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
                                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_options(vestral PRIVATE ${VESTRAL_WARNINGS})
target_link_libraries(vestral PRIVATE -Wl,--whole-archive vestral_core vestral_host -Wl,--no-whole-archive
                      Threads::Threads ${CMAKE_DL_LIBS})
# A shared object exports exactly the names of its module definition, as the DLL does.
function(vestral_export_definition target def_file)
  file(STRINGS ${def_file} def_lines REGEX "^[ \t]+[A-Za-z_]")
  set(map "{\n")
  if(def_lines)
    string(APPEND map "  global:\n")
  endif()
  foreach(line ${def_lines})
    string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*" name "${line}")
    string(APPEND map "    ${name};\n")
  endforeach()
  string(APPEND map "  local: *;\n};\n")
  set(map_file ${CMAKE_BINARY_DIR}/${target}.map)
  file(WRITE ${map_file} "${map}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def_file})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map_file})
  # clang leaves a sanitizer's runtime to the executable, so its symbols are undefined here.
  if(NOT (VESTRAL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
vestral_export_definition(vestral ${CMAKE_SOURCE_DIR}/src/exports/VESTRAL.def)

# The sibling library that the device search loads: libvesfil.so beside libvestral.so.
add_library(vesfil SHARED ${VESTRAL_VESFIL_SOURCES})
target_include_directories(vesfil PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(vesfil PRIVATE ${VESTRAL_WARNINGS})
vestral_export_definition(vesfil ${CMAKE_SOURCE_DIR}/src/exports/VESFIL.def)

# The device layer: libvesdev.so beside libvestral.so, whose exports it loads from there (or
# takes from the process) at run time, as any caller may.
add_library(vesdev SHARED ${VESTRAL_DEVICE_SOURCES} ${CMAKE_SOURCE_DIR}/siblings/vesdev/vestral_binding_posix.cpp
            ${CMAKE_SOURCE_DIR}/siblings/vesdev/device_clock_posix.cpp)
set_target_properties(vesdev PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${VESTRAL_SOVERSION})
target_include_directories(vesdev PRIVATE ${CMAKE_SOURCE_DIR}/include
                           INTERFACE $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
                                     $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_options(vesdev PRIVATE ${VESTRAL_WARNINGS})
target_compile_definitions(vesdev PRIVATE VESDEV_VESTRAL_FILE="libvestral.so.${VESTRAL_SOVERSION}")
target_link_libraries(vesdev PRIVATE ${CMAKE_DL_LIBS})
vestral_export_definition(vesdev ${CMAKE_SOURCE_DIR}/siblings/vesdev/VESDEV.def)
add_dependencies(vesdev vestral vesfil)

if(BUILD_TESTING)
  enable_testing()
endif()
foreach(directory sim tools bench tests)
  if(directory STREQUAL "tests" AND NOT BUILD_TESTING)
    continue()
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/${directory}/CMakeLists.txt)
    add_subdirectory(${directory})
  endif()
endforeach()
if(VESTRAL_FUZZ)
  add_subdirectory(fuzz)
endif()

include(${CMAKE_SOURCE_DIR}/cmake/host_install.cmake)
