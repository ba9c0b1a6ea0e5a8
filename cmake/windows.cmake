# The Windows build: VESTRAL.DLL, and the programs that the Wine runs use.

# The toolchain's runtime is linked in, so the DLL imports only what every Windows has.
set(VESTRAL_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

add_library(VESTRAL SHARED ${VESTRAL_LIBRARY_SOURCES} ${CMAKE_SOURCE_DIR}/src/exports/VESTRAL.def)
set_target_properties(VESTRAL PROPERTIES PREFIX "" OUTPUT_NAME "VESTRAL" SUFFIX ".DLL")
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

# The sibling library that the device search loads from beside VESTRAL.DLL.
file(GLOB VESTRAL_VESFIL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/searchstate/*.cpp)
add_library(VESFIL SHARED ${VESTRAL_VESFIL_SOURCES} ${CMAKE_SOURCE_DIR}/src/exports/VESFIL.def)
set_target_properties(VESFIL PROPERTIES PREFIX "" OUTPUT_NAME "VESFIL" SUFFIX ".DLL")
target_include_directories(VESFIL PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(VESFIL PRIVATE ${VESTRAL_WARNINGS})
target_link_options(VESFIL PRIVATE ${VESTRAL_STATIC_RUNTIME} -Wl,--kill-at -Wl,--enable-stdcall-fixup
                   -Wl,--exclude-all-symbols)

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
