# cmake --install of the host build: the headers, libvestral.so with its soname, libvesfil.so
# beside it (the search loads it from the library's own folder), libvesdev.so with its soname, a
# CMake package (find_package(Vestral) gives Vestral::vestral and Vestral::vesdev), vestral.pc
# and vesdev.pc. The programs vestral, vestral-sim and vestral-bench are installed by their own
# folders.
include(CMakePackageConfigHelpers)

set_target_properties(vestral PROPERTIES EXPORT_NAME vestral)
set_target_properties(vesdev PROPERTIES EXPORT_NAME vesdev)
install(TARGETS vestral EXPORT VestralTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS vesfil LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The device layer beside them, which loads VESTRAL from its own folder, with its header.
install(TARGETS vesdev EXPORT VestralTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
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
foreach(pc vestral vesdev)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# A program linked against the libraries finds them through the dynamic loader's cache, as it
# finds the system's own: installed straight into a folder that the loader searches (/usr/local/lib
# on Debian), the cache is brought up to date, or what to do is said. A staged install
# (DESTDIR, a package build) leaves the cache to the package's trigger.
set(VESTRAL_LOADER_CACHE [[
  find_program(VESTRAL_LDCONFIG ldconfig PATHS /sbin /usr/sbin)
  if("$ENV{DESTDIR}" STREQUAL "" AND VESTRAL_LDCONFIG)
    set(libdir "@CMAKE_INSTALL_LIBDIR@")
    if(NOT IS_ABSOLUTE "${libdir}")
      set(libdir "${CMAKE_INSTALL_PREFIX}/${libdir}")
    endif()
    execute_process(COMMAND ${VESTRAL_LDCONFIG} -v -N -X OUTPUT_VARIABLE searched ERROR_QUIET)
    string(REGEX MATCHALL "(^|\n)[^\t\n:]+:" folders "${searched}")
    list(TRANSFORM folders REPLACE "^\n|:$" "")
    list(FIND folders "${libdir}" searched)
    if(searched EQUAL -1)
      message(STATUS "${libdir} is not a folder that the dynamic loader searches: programs linked "
                     "against libvestral.so find it with LD_LIBRARY_PATH=${libdir}, or once the "
                     "folder is in a file of /etc/ld.so.conf.d and ldconfig has run")
    else()
      execute_process(COMMAND ${VESTRAL_LDCONFIG} RESULT_VARIABLE failed ERROR_QUIET)
      if(failed)
        message(STATUS "ldconfig failed: run it as root, so that programs find libvestral.so.3")
      else()
        message(STATUS "ldconfig: the dynamic loader's cache now holds ${libdir}")
      endif()
    endif()
  endif()
]])
string(CONFIGURE "${VESTRAL_LOADER_CACHE}" VESTRAL_LOADER_CACHE @ONLY)
install(CODE "${VESTRAL_LOADER_CACHE}")
include(${CMAKE_SOURCE_DIR}/cmake/python_package.cmake)
