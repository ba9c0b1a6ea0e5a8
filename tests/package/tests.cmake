# A caller project of its own (tests/package) built against what cmake --install of this build
# puts in a prefix, through find_package(Vestral) and through pkg-config. Not under the
# sanitizers: an outside program without them cannot load a library built with them.
if(NOT VESTRAL_SANITIZE)
  add_test(NAME package.install_and_callers
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/package_test.py)
  set_tests_properties(package.install_and_callers PROPERTIES TIMEOUT 300 ENVIRONMENT
                       "VESTRAL_BUILD=${CMAKE_BINARY_DIR};VESTRAL_LIBDIR=${CMAKE_INSTALL_LIBDIR};VESTRAL_CC=${CMAKE_C_COMPILER}")
endif()
