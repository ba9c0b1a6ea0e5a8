# The Python package's tests, with pytest, against this build's library and emulator: one test
# a file. Not under the sanitizers (a Python without them cannot load a library built with
# them). The Python is one with pytest: Debian's (scripts/setup.sh installs python3-pytest),
# else python3, or VESTRAL_TEST_PYTHON. pyright (scripts/setup.sh installs it from the npm
# registry) counts the package's types in python.typing, which says so when there is none.
if(NOT VESTRAL_SANITIZE)
  find_program(VESTRAL_PYRIGHT pyright DOC "pyright, which counts the Python package's types")
  set(VESTRAL_TEST_PYTHON "" CACHE FILEPATH "The Python that runs the Python package's tests")
  if(NOT VESTRAL_TEST_PYTHON)
    foreach(candidate /usr/bin/python3 python3)
      execute_process(COMMAND ${candidate} -c "import pytest" RESULT_VARIABLE missing
                      OUTPUT_QUIET ERROR_QUIET)
      if(missing EQUAL 0)
        set(VESTRAL_TEST_PYTHON ${candidate})
        break()
      endif()
    endforeach()
  endif()
  if(VESTRAL_TEST_PYTHON)
    file(GLOB VESTRAL_PYTHON_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.py)
    foreach(file ${VESTRAL_PYTHON_TESTS})
      get_filename_component(name ${file} NAME_WE)
      string(REGEX REPLACE "^test_" "" name ${name})
      add_test(NAME python.${name}
               COMMAND ${VESTRAL_TEST_PYTHON} -m pytest -q -p no:cacheprovider ${file}
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(python.${name} PROPERTIES TIMEOUT 300 LABELS python ENVIRONMENT
        "PYTHONPATH=${CMAKE_SOURCE_DIR}/python;PYTHONDONTWRITEBYTECODE=1;VESTRAL_LIBRARY=$<TARGET_FILE:vestral>;VESTRAL_TOOL=$<TARGET_FILE:vestral_tool>;VESTRAL_BUILD=${CMAKE_BINARY_DIR};VESTRAL_VERSION=${PROJECT_VERSION};VESTRAL_PYRIGHT=$<$<BOOL:${VESTRAL_PYRIGHT}>:${VESTRAL_PYRIGHT}>")
    endforeach()
    # The type hints that py.typed promises, checked strictly, where mypy is installed.
    execute_process(COMMAND ${VESTRAL_TEST_PYTHON} -m mypy --version RESULT_VARIABLE no_mypy
                    OUTPUT_QUIET ERROR_QUIET)
    if(no_mypy EQUAL 0)
      add_test(NAME python.types
               COMMAND ${VESTRAL_TEST_PYTHON} -m mypy --strict --no-incremental
                       --cache-dir=/dev/null ${CMAKE_SOURCE_DIR}/python/vestral)
      set_tests_properties(python.types PROPERTIES TIMEOUT 300 LABELS python)
    endif()
  else()
    message(WARNING "No Python with pytest (apt-get install python3-pytest): the Python "
                    "package's tests are left out")
  endif()
endif()
