# The host build: libvestral.so over the host layer, the tests, the emulator and the tools.

option(VESTRAL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(VESTRAL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

find_package(Threads REQUIRED)

# The host layer: the Win32 subset that the library uses.
file(GLOB VESTRAL_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/host/*.cpp)
add_library(vestral_host STATIC ${VESTRAL_HOST_SOURCES})
target_include_directories(vestral_host PUBLIC ${CMAKE_SOURCE_DIR}/platform)
target_compile_options(vestral_host PRIVATE ${VESTRAL_WARNINGS})
target_link_libraries(vestral_host PUBLIC Threads::Threads ${CMAKE_DL_LIBS})

# The library's code, for libvestral.so and for tests that call its internal operations.
add_library(vestral_core STATIC ${VESTRAL_LIBRARY_SOURCES})
target_include_directories(vestral_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
target_compile_options(vestral_core PRIVATE ${VESTRAL_WARNINGS})
target_link_libraries(vestral_core PUBLIC vestral_host)

add_library(vestral SHARED ${CMAKE_SOURCE_DIR}/src/shared/host_load_hooks.cpp)
target_compile_options(vestral PRIVATE ${VESTRAL_WARNINGS})
target_link_libraries(vestral PRIVATE -Wl,--whole-archive vestral_core vestral_host -Wl,--no-whole-archive
                      Threads::Threads ${CMAKE_DL_LIBS})
# The shared object exports exactly the names of the module definition, as the DLL does.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/exports/VESTRAL.def VESTRAL_DEF_LINES REGEX "^[ \t]+[A-Za-z_]")
set(VESTRAL_EXPORT_MAP "{\n")
if(VESTRAL_DEF_LINES)
  string(APPEND VESTRAL_EXPORT_MAP "  global:\n")
endif()
foreach(line ${VESTRAL_DEF_LINES})
  string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*" name "${line}")
  string(APPEND VESTRAL_EXPORT_MAP "    ${name};\n")
endforeach()
string(APPEND VESTRAL_EXPORT_MAP "  local: *;\n};\n")
file(WRITE ${CMAKE_BINARY_DIR}/vestral.map "${VESTRAL_EXPORT_MAP}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/exports/VESTRAL.def)
target_link_options(vestral PRIVATE -Wl,--no-undefined -Wl,--version-script=${CMAKE_BINARY_DIR}/vestral.map)

enable_testing()
foreach(directory sim tools tests)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${directory}/CMakeLists.txt)
    add_subdirectory(${directory})
  endif()
endforeach()
