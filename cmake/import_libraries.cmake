# The import libraries of VESTRAL.DLL and VESDEV.DLL for callers that link against them:
# libvestral.dll.a and libvesdev.dll.a for mingw (i686-w64-mingw32-dlltool), VESTRAL.lib and
# VESDEV.lib, which MSVC's linker takes (llvm-dlltool), each made from the library's module
# definition with the names decorated as callers' compilers see them.
find_program(VESTRAL_MINGW_DLLTOOL NAMES i686-w64-mingw32-dlltool REQUIRED)
find_program(VESTRAL_MINGW_NM NAMES i686-w64-mingw32-nm REQUIRED)
find_program(VESTRAL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14
             REQUIRED)

# vestral_import_library(DLL DEF HEADER PREFIX): the two import libraries of DLL (VESTRAL), in
# PREFIX_MINGW_IMPORT_LIBRARY and PREFIX_MSVC_IMPORT_LIBRARY, and the target
# <dll in lower case>_import_libraries that makes them.
function(vestral_import_library dll def header prefix)
  string(TOLOWER ${dll} lower)
  # A reference to every name of the definition, through the callers' header.
  file(STRINGS ${def} def_lines REGEX "^[ \t]+[A-Za-z_]")
  set(probe "#include \"${header}\"\ntypedef void (*any_export)(void);\n")
  string(APPEND probe "const any_export ${lower}_exports[] = {\n")
  foreach(line ${def_lines})
    string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*" name "${line}")
    string(APPEND probe "    (any_export)&${name},\n")
  endforeach()
  string(APPEND probe "};\n")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/${lower}_export_probe.c CONTENT "${probe}")
  add_library(${lower}_export_probe OBJECT ${CMAKE_BINARY_DIR}/${lower}_export_probe.c)
  target_include_directories(${lower}_export_probe PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(${lower}_export_probe PRIVATE -Wall -Wextra ${VESTRAL_WERROR_FLAG})

  set(decorated ${CMAKE_BINARY_DIR}/${dll}.decorated.def)
  add_custom_command(
    OUTPUT ${decorated}
    COMMAND ${CMAKE_COMMAND} -DNM=${VESTRAL_MINGW_NM} -DOBJECT=$<TARGET_OBJECTS:${lower}_export_probe>
            -DDEF=${def} -DHEADER=${header} -DOUTPUT=${decorated}
            -P ${CMAKE_SOURCE_DIR}/cmake/decorated_def.cmake
    DEPENDS ${lower}_export_probe $<TARGET_OBJECTS:${lower}_export_probe> ${def}
            ${CMAKE_SOURCE_DIR}/cmake/decorated_def.cmake
    COMMENT "Decorating the names of ${dll}.def"
    VERBATIM)
  set(mingw ${CMAKE_BINARY_DIR}/lib${lower}.dll.a)
  set(msvc ${CMAKE_BINARY_DIR}/${dll}.lib)
  add_custom_command(
    OUTPUT ${mingw}
    COMMAND ${VESTRAL_MINGW_DLLTOOL} --kill-at --input-def ${decorated} --dllname ${dll}.DLL
            --output-lib ${mingw}
    DEPENDS ${decorated}
    VERBATIM)
  add_custom_command(
    OUTPUT ${msvc}
    COMMAND ${VESTRAL_LLVM_DLLTOOL} -m i386 -k -d ${decorated} -D ${dll}.DLL -l ${msvc}
    DEPENDS ${decorated}
    VERBATIM)
  add_custom_target(${lower}_import_libraries ALL DEPENDS ${mingw} ${msvc})
  set(${prefix}_MINGW_IMPORT_LIBRARY ${mingw} PARENT_SCOPE)
  set(${prefix}_MSVC_IMPORT_LIBRARY ${msvc} PARENT_SCOPE)
endfunction()

vestral_import_library(VESTRAL ${CMAKE_SOURCE_DIR}/src/exports/VESTRAL.def vestral.h VESTRAL)
vestral_import_library(VESDEV ${CMAKE_SOURCE_DIR}/siblings/vesdev/VESDEV.def vesdev.h VESDEV)
