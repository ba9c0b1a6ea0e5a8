# The import libraries of VESTRAL.DLL for callers that link against it: libvestral.dll.a for
# mingw (i686-w64-mingw32-dlltool) and VESTRAL.lib, which MSVC's linker takes (llvm-dlltool),
# both made from src/exports/VESTRAL.def with the names decorated as callers' compilers see them.
find_program(VESTRAL_MINGW_DLLTOOL NAMES i686-w64-mingw32-dlltool REQUIRED)
find_program(VESTRAL_MINGW_NM NAMES i686-w64-mingw32-nm REQUIRED)
find_program(VESTRAL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14
             REQUIRED)

set(VESTRAL_DEF ${CMAKE_SOURCE_DIR}/src/exports/VESTRAL.def)
# A reference to every name of the definition, through the callers' header.
file(STRINGS ${VESTRAL_DEF} vestral_def_lines REGEX "^[ \t]+[A-Za-z_]")
set(probe "#include \"vestral.h\"\ntypedef void (*any_export)(void);\nconst any_export vestral_exports[] = {\n")
foreach(line ${vestral_def_lines})
  string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*" name "${line}")
  string(APPEND probe "    (any_export)&${name},\n")
endforeach()
string(APPEND probe "};\n")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/export_probe.c CONTENT "${probe}")
add_library(vestral_export_probe OBJECT ${CMAKE_BINARY_DIR}/export_probe.c)
target_include_directories(vestral_export_probe PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(vestral_export_probe PRIVATE -Wall -Wextra ${VESTRAL_WERROR_FLAG})

set(VESTRAL_DECORATED_DEF ${CMAKE_BINARY_DIR}/VESTRAL.decorated.def)
add_custom_command(
  OUTPUT ${VESTRAL_DECORATED_DEF}
  COMMAND ${CMAKE_COMMAND} -DNM=${VESTRAL_MINGW_NM} -DOBJECT=$<TARGET_OBJECTS:vestral_export_probe>
          -DDEF=${VESTRAL_DEF} -DOUTPUT=${VESTRAL_DECORATED_DEF}
          -P ${CMAKE_SOURCE_DIR}/cmake/decorated_def.cmake
  DEPENDS vestral_export_probe $<TARGET_OBJECTS:vestral_export_probe> ${VESTRAL_DEF}
          ${CMAKE_SOURCE_DIR}/cmake/decorated_def.cmake
  COMMENT "Decorating the names of VESTRAL.def"
  VERBATIM)
set(VESTRAL_MINGW_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/libvestral.dll.a)
set(VESTRAL_MSVC_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/VESTRAL.lib)
add_custom_command(
  OUTPUT ${VESTRAL_MINGW_IMPORT_LIBRARY}
  COMMAND ${VESTRAL_MINGW_DLLTOOL} --kill-at --input-def ${VESTRAL_DECORATED_DEF}
          --dllname VESTRAL.DLL --output-lib ${VESTRAL_MINGW_IMPORT_LIBRARY}
  DEPENDS ${VESTRAL_DECORATED_DEF}
  VERBATIM)
add_custom_command(
  OUTPUT ${VESTRAL_MSVC_IMPORT_LIBRARY}
  COMMAND ${VESTRAL_LLVM_DLLTOOL} -m i386 -k -d ${VESTRAL_DECORATED_DEF} -D VESTRAL.DLL
          -l ${VESTRAL_MSVC_IMPORT_LIBRARY}
  DEPENDS ${VESTRAL_DECORATED_DEF}
  VERBATIM)
add_custom_target(vestral_import_libraries ALL
                  DEPENDS ${VESTRAL_MINGW_IMPORT_LIBRARY} ${VESTRAL_MSVC_IMPORT_LIBRARY})
