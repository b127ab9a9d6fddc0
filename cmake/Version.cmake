# Run by `cmake -P` at every build: writes OUT (pd_version.cpp) with the source tree's
# `git describe` (FALLBACK-<commits>-g<hash> before the first release tag), or FALLBACK outside
# a git checkout; the file is rewritten only when the text changes, so an unchanged tree
# rebuilds nothing.
execute_process(COMMAND git -C "${SRC}" describe --always --tags --dirty
                OUTPUT_VARIABLE ver OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE res)
if(NOT res EQUAL 0 OR ver STREQUAL "")
  set(ver "${FALLBACK}")
elseif(NOT ver MATCHES "^v?[0-9]+\\.[0-9]+\\.[0-9]+")
  # No release tag yet: the project's version and the commits so far, so that two builds of
  # one history order (the updates refuse an older build).
  execute_process(COMMAND git -C "${SRC}" rev-list --count HEAD
                  OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE cres)
  if(cres EQUAL 0 AND NOT count STREQUAL "")
    set(ver "${FALLBACK}-${count}-g${ver}")
  endif()
endif()
set(text "// Generated at build time by cmake/Version.cmake.\nconst char *pd_version() { return \"${ver}\"; }\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
