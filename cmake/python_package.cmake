# The Python package (python/vestral) in the install prefix, on request: it is the component
# "python", left out of a plain install. Into the same prefix as the libraries, so that the
# package finds them from its own place:
#   cmake --install BUILD --prefix PREFIX && cmake --install BUILD --prefix PREFIX --component python
# VESTRAL_PYTHON_SITE is the package folder below the prefix: by default the one of a virtual
# environment or a user's ~/.local (lib/pythonX.Y/site-packages, X.Y of the python3 found here;
# Lib/site-packages on Windows).
if(WIN32)
  set(VESTRAL_PYTHON_SITE_DEFAULT Lib/site-packages)
else()
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(Python3_FOUND)
    set(VESTRAL_PYTHON_SITE_DEFAULT
        lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/site-packages)
  else()
    set(VESTRAL_PYTHON_SITE_DEFAULT lib/python3/site-packages)
  endif()
endif()
set(VESTRAL_PYTHON_SITE ${VESTRAL_PYTHON_SITE_DEFAULT} CACHE STRING
    "Where the component python puts the vestral package, below the install prefix")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/vestral DESTINATION ${VESTRAL_PYTHON_SITE}
        COMPONENT python EXCLUDE_FROM_ALL PATTERN __pycache__ EXCLUDE)
