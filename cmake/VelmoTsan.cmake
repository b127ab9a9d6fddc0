# velmo_tsan_tests(LIST <test list variable> [SUITES <suite>...] [TESTS <Suite.Test>...])
# Labels "tsan" the discovered tests of the given suites and the given single tests: the set
# `make test-tsan` runs again under TSan (`ctest -L tsan`). LIST names the TEST_LIST variable
# of a gtest_discover_tests call made before in this folder (default <target>_TESTS). Names
# are matched without a "Prefix/" of instantiated suites and without a "/param" suffix.
function(velmo_tsan_tests)
  cmake_parse_arguments(A "" "LIST" "SUITES;TESTS" ${ARGN})
  set(f ${CMAKE_CURRENT_BINARY_DIR}/${A_LIST}_tsan.cmake)
  file(WRITE ${f}
       "set(suites ${A_SUITES})\nset(tests ${A_TESTS})\n"
       "foreach(t IN LISTS ${A_LIST})\n"
       "  string(REGEX REPLACE \"^([^/.]*/)?([^./]+)\\\\..*\" \"\\\\2\" suite \"\${t}\")\n"
       "  string(REGEX REPLACE \"^([^/.]*/)?([^./]+\\\\.[^/ ]+).*\" \"\\\\2\" name \"\${t}\")\n"
       "  list(FIND suites \"\${suite}\" is)\n"
       "  list(FIND tests \"\${name}\" it)\n"
       "  if(NOT is EQUAL -1 OR NOT it EQUAL -1)\n"
       "    set_tests_properties(\"\${t}\" PROPERTIES LABELS tsan)\n"
       "  endif()\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${f})
endfunction()
