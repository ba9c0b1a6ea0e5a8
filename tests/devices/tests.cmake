# The device layer through its exports: libvesdev.so and libvestral.so loaded at run time, on
# the emulated adapter in the test's process.
add_executable(vesdev_tests ${CMAKE_CURRENT_LIST_DIR}/devices_test.cpp)
target_include_directories(vesdev_tests PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(vesdev_tests PRIVATE ${VESTRAL_WARNINGS} -Wno-conversion)
target_compile_definitions(vesdev_tests PRIVATE VESTRAL_BUILD_DIR="${CMAKE_BINARY_DIR}")
target_link_libraries(vesdev_tests PRIVATE vestral_sim GTest::gtest_main ${CMAKE_DL_LIBS})
add_dependencies(vesdev_tests vesdev vestral vesfil)
gtest_discover_tests(vesdev_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS devices)
