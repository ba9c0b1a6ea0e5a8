# The host build's documentation: the API reference from the callers' headers (Doxygen, when it
# is installed: scripts/setup.sh installs Debian's doxygen), as the target docs, and the test
# docs.api that makes it with every warning an error.
find_program(VESTRAL_DOXYGEN doxygen DOC "Doxygen, which makes the API reference")
if(VESTRAL_DOXYGEN)
  set(VESTRAL_DOXYGEN_HEADERS ${CMAKE_SOURCE_DIR}/include/vestral.h ${CMAKE_SOURCE_DIR}/include/vesdev.h)
  string(REPLACE ";" " " VESTRAL_DOXYGEN_HEADERS "${VESTRAL_DOXYGEN_HEADERS}")
  foreach(kind docs check)
    if(kind STREQUAL "docs")
      set(VESTRAL_DOXYGEN_OUTPUT ${CMAKE_BINARY_DIR}/docs/api)
      set(VESTRAL_DOXYGEN_WARN_AS_ERROR NO)
    else()
      set(VESTRAL_DOXYGEN_OUTPUT ${CMAKE_BINARY_DIR}/docs/api-check)
      set(VESTRAL_DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
    endif()
    configure_file(${CMAKE_SOURCE_DIR}/docs/Doxyfile.in ${CMAKE_BINARY_DIR}/docs/Doxyfile.${kind}
                   @ONLY)
  endforeach()
  add_custom_target(docs
                    COMMAND ${VESTRAL_DOXYGEN} ${CMAKE_BINARY_DIR}/docs/Doxyfile.docs
                    COMMENT "The API reference in ${CMAKE_BINARY_DIR}/docs/api/html" VERBATIM)
  if(BUILD_TESTING)
    add_test(NAME docs.api COMMAND ${VESTRAL_DOXYGEN} ${CMAKE_BINARY_DIR}/docs/Doxyfile.check)
    set_tests_properties(docs.api PROPERTIES TIMEOUT 120 LABELS docs)
  endif()
else()
  message(STATUS "doxygen not found: no target docs (apt-get install doxygen)")
endif()

# The manual pages vestral(1), vestral-sim(1) and vestral-bench(1) and the bash completions of
# the three, made from the programs' option tables by vestral-manual (tools/manual/) into
# docs/man and docs/completions of the build folder, whenever a table changes. The benchmark's
# page is made from what its --help prints, which its table writes. cmake --install puts them
# in the prefix; the test
# tool.manual holds every option of the tables to the pages and the completions.
file(GLOB VESTRAL_MANUAL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/manual/*.cpp)
add_executable(vestral_manual ${VESTRAL_MANUAL_SOURCES})
target_compile_options(vestral_manual PRIVATE ${VESTRAL_WARNINGS})
target_compile_definitions(vestral_manual PRIVATE VESTRAL_TOOL_VERSION="${PROJECT_VERSION}")
target_link_libraries(vestral_manual PRIVATE vestral_tool_parts)
set(VESTRAL_MAN_DIR ${CMAKE_BINARY_DIR}/docs/man)
set(VESTRAL_COMPLETION_DIR ${CMAKE_BINARY_DIR}/docs/completions)
set(VESTRAL_MANUALS)
foreach(program vestral vestral-sim vestral-bench)
  list(APPEND VESTRAL_MANUALS ${VESTRAL_MAN_DIR}/${program}.1 ${VESTRAL_COMPLETION_DIR}/${program})
endforeach()
add_custom_command(
  OUTPUT ${VESTRAL_MANUALS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VESTRAL_MAN_DIR} ${VESTRAL_COMPLETION_DIR}
  COMMAND vestral_manual ${VESTRAL_MAN_DIR} ${VESTRAL_COMPLETION_DIR} $<TARGET_FILE:vestral-bench>
  DEPENDS vestral_manual vestral-bench
  COMMENT "Manual pages and bash completions in ${CMAKE_BINARY_DIR}/docs"
  VERBATIM)
add_custom_target(vestral_manuals ALL DEPENDS ${VESTRAL_MANUALS})
install(FILES ${VESTRAL_MAN_DIR}/vestral.1 ${VESTRAL_MAN_DIR}/vestral-sim.1
        ${VESTRAL_MAN_DIR}/vestral-bench.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VESTRAL_COMPLETION_DIR}/vestral ${VESTRAL_COMPLETION_DIR}/vestral-sim
        ${VESTRAL_COMPLETION_DIR}/vestral-bench
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
