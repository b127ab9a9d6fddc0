# Run by `cmake -P` at every build: writes OUT (pd_version.cpp) with the source tree's
# `git describe`, or FALLBACK outside a git checkout; the file is rewritten only when the
# text changes, so an unchanged tree rebuilds nothing.
execute_process(COMMAND git -C "${SRC}" describe --always --tags --dirty
                OUTPUT_VARIABLE ver OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE res)
if(NOT res EQUAL 0 OR ver STREQUAL "")
  set(ver "${FALLBACK}")
endif()
set(text "// Generated at build time by cmake/Version.cmake.\nconst char *pd_version() { return \"${ver}\"; }\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
