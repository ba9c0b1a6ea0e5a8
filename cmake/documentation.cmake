# The host build's documentation: the API reference from the callers' headers (Doxygen, when it
# is installed: scripts/setup.sh installs Debian's doxygen), as the target docs, and the test
# docs.api that makes it with every warning an error.
find_program(VESTRAL_DOXYGEN doxygen DOC "Doxygen, which makes the API reference")
if(VESTRAL_DOXYGEN)
  # vestral.h joins once its comments are written for the reference.
  set(VESTRAL_DOXYGEN_HEADERS ${CMAKE_SOURCE_DIR}/include/vesdev.h)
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
