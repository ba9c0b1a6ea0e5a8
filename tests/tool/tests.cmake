# The vestral tool run as a program: on its embedded adapter, on a vestral-sim that the tests
# start, beside other programs that use the library.
add_executable(session_probe ${CMAKE_CURRENT_LIST_DIR}/session_probe.cpp)
target_include_directories(session_probe PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/platform)
target_compile_options(session_probe PRIVATE ${VESTRAL_WARNINGS})
set_target_properties(session_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/tool)

foreach(group Commands Devices Errors Interrupts Output Watch DebugLog Remote)
  add_test(NAME tool.${group} COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/tool_test.py ${group})
  set_tests_properties(tool.${group} PROPERTIES TIMEOUT 180
                       ENVIRONMENT "VESTRAL_BUILD=${CMAKE_BINARY_DIR}")
endforeach()

# publish against a mosquitto broker that each case starts on loopback; serve's metrics read over
# HTTP.
foreach(group Publish Switches Broker Credentials Metrics Stalls)
  add_test(NAME tool.services.${group}
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/services_test.py ${group})
  set_tests_properties(tool.services.${group} PROPERTIES TIMEOUT 240
                       ENVIRONMENT "VESTRAL_BUILD=${CMAKE_BINARY_DIR}")
endforeach()

# serve's history and the history command, and serve --http's JSON API, on a vestral-sim.
foreach(group Store Command Api)
  add_test(NAME tool.history.${group}
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/history_test.py ${group})
  set_tests_properties(tool.history.${group} PROPERTIES TIMEOUT 240
                       ENVIRONMENT "VESTRAL_BUILD=${CMAKE_BINARY_DIR}")
endforeach()

# serve --http's page in Debian's chromium, driven by puppeteer-core (scripts/setup.sh installs
# both; without them the test fails).
add_test(NAME tool.page.browser COMMAND node ${CMAKE_CURRENT_LIST_DIR}/browser/page_test.mjs)
set_tests_properties(tool.page.browser PROPERTIES TIMEOUT 240 ENVIRONMENT
                     "VESTRAL_BUILD=${CMAKE_BINARY_DIR};VESTRAL_NODE_MODULES=${CMAKE_SOURCE_DIR}/build/node/node_modules")

# The emulator, the benchmark and the stress program: their versions and their options' checks.
add_test(NAME tool.programs COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/programs_test.py)
set_tests_properties(tool.programs PROPERTIES TIMEOUT 120
                     ENVIRONMENT "VESTRAL_BUILD=${CMAKE_BINARY_DIR};VESTRAL_VERSION=${PROJECT_VERSION};VESTRAL_SANITIZE=${VESTRAL_SANITIZE}")

# The manual pages and bash completions that the build makes, against the programs' --help.
add_test(NAME tool.manual COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/manual_test.py)
set_tests_properties(tool.manual PROPERTIES TIMEOUT 120 ENVIRONMENT "VESTRAL_BUILD=${CMAKE_BINARY_DIR}")

# The tool's option table against its parser and its help, called in-process.
add_executable(tool_options_test ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp)
target_compile_options(tool_options_test PRIVATE ${VESTRAL_WARNINGS})
target_link_libraries(tool_options_test PRIVATE vestral_tool_parts GTest::gtest_main)
gtest_discover_tests(tool_options_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 LABELS tool)

# The systemd units as cmake --install writes them into a prefix: verified and rated by
# systemd-analyze.
add_test(NAME tool.units COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/units_test.py)
set_tests_properties(tool.units PROPERTIES TIMEOUT 180 ENVIRONMENT "VESTRAL_BUILD=${CMAKE_BINARY_DIR}")
