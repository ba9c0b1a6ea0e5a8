# The JSON library of the tool (nlohmann-json3-dev, header-only): VESTRAL_JSON_INCLUDE, a folder
# that holds nlohmann/ and nothing else, so that the Windows build takes that header from the
# build machine without the rest of its /usr/include.
find_path(VESTRAL_JSON_HEADERS nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          REQUIRED)
set(VESTRAL_JSON_INCLUDE ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${VESTRAL_JSON_INCLUDE})
file(CREATE_LINK ${VESTRAL_JSON_HEADERS}/nlohmann ${VESTRAL_JSON_INCLUDE}/nlohmann SYMBOLIC)
