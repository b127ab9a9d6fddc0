# Kelu's query language (parser, parse tree, printer, compiled queries) and, later, the
# database over the key-value store. Included from this folder's CMakeLists.txt.
target_sources(kelu PRIVATE
  src/qul/qupx.cpp
  src/qul/qupx_parse.cpp
  src/qul/qupx_print.cpp
  src/qul/qul.cpp
  src/qul/qul_value.cpp
  src/qul/qul_apply.cpp
)
target_include_directories(kelu PUBLIC src/qul)

if(VELMO_TESTS)
  target_sources(kelu_tests PRIVATE
    tests/qul/qupx_test.cpp
    tests/qul/qul_test.cpp
  )
endif()
