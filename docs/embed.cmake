# Build step: turns a data file into a C++ source holding its bytes, so large documents live in
# the tree as the files they are instead of as hand-maintained string literals.
#
#   cmake -DINPUT=doc.json -DOUTPUT=doc.cpp -DSYMBOL=docs::docTemplate -DHEADER=docs/docs.h -P embed.cmake
#
# SYMBOL names an `extern const std::string_view` declared in HEADER; the generated definition is
# constant-initialised, so it is usable from other static initialisers.
foreach(var INPUT OUTPUT SYMBOL HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
if(hex STREQUAL "")
  message(FATAL_ERROR "embed.cmake: ${INPUT} is empty")
endif()

# Sixteen bytes per line keeps the generated file readable in a diff or a debugger.
string(REPEAT "[0-9a-f]" 32 row)
string(REGEX REPLACE "(${row})" "\\1\n    " hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")

string(REGEX MATCH "^(.*)::([^:]+)$" qualified "${SYMBOL}")
if(qualified)
  set(namespace "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
else()
  message(FATAL_ERROR "embed.cmake: SYMBOL must be namespace-qualified, got ${SYMBOL}")
endif()

get_filename_component(inputName "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
"// Generated at build time from ${inputName}; edit that file, not this one.
#include <string_view>

#include \"${HEADER}\"

namespace ${namespace} {
namespace {

constexpr char kBytes[] = {
    ${bytes}
};

}  // namespace

constinit const std::string_view ${name}{kBytes, sizeof(kBytes)};

}  // namespace ${namespace}
")
