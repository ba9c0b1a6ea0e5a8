# cmake --install of the host build: the headers, libvestral.so with its soname, libvesfil.so
# beside it (the search loads it from the library's own folder), libvesdev.so, a CMake package
# (find_package(Vestral) gives Vestral::vestral) and vestral.pc. The programs vestral and
# vestral-sim are installed by their own folders.
include(CMakePackageConfigHelpers)

set_target_properties(vestral PROPERTIES EXPORT_NAME vestral)
install(TARGETS vestral EXPORT VestralTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS vesfil LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The device layer beside them, which loads VESTRAL from its own folder, with its header.
install(TARGETS vesdev LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/vestral.h ${CMAKE_SOURCE_DIR}/include/vesdev.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(VESTRAL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vestral)
install(EXPORT VestralTargets NAMESPACE Vestral:: DESTINATION ${VESTRAL_PACKAGE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VestralConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/VestralConfig.cmake
                              INSTALL_DESTINATION ${VESTRAL_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VestralConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VestralConfig.cmake ${CMAKE_BINARY_DIR}/VestralConfigVersion.cmake
        DESTINATION ${VESTRAL_PACKAGE_DIR})

# The pkg-config file finds the prefix from its own place, so it holds wherever --prefix put it.
file(RELATIVE_PATH VESTRAL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VESTRAL_PC_TO_PREFIX "${VESTRAL_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/vestral.pc.in ${CMAKE_BINARY_DIR}/vestral.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vestral.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
include(${CMAKE_SOURCE_DIR}/cmake/python_package.cmake)
