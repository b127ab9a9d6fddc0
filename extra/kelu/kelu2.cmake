# Kelu's query language (parser, parse tree, printer, compiled queries) and, later, the
# database over the key-value store. Included from this folder's CMakeLists.txt.
target_sources(kelu PRIVATE
  src/qul/qupx.cpp
  src/qul/qupx_parse.cpp
  src/qul/qupx_print.cpp
  src/qul/qul.cpp
  src/qul/qul_value.cpp
  src/qul/qul_apply.cpp
  src/kui/kui_key.cpp
  src/kelu2.cpp
  src/kelu_coll.cpp
  src/kelu_doc.cpp
  src/kelu_exec.cpp
  src/kui/kui_scan.cpp
  src/kur/kur.cpp
  src/kur/kur_query.cpp
  src/kur/kur_ws.cpp
)
target_include_directories(kelu PUBLIC src/qul src/kui src/kur)
target_link_libraries(kelu PUBLIC ravlo)

if(VELMO_TESTS)
  target_sources(kelu_tests PRIVATE
    tests/qul/qupx_test.cpp
    tests/qul/qul_test.cpp
    tests/qul/qul_fuzz_regression_test.cpp
    tests/kui/kui_key_test.cpp
    tests/kelu/kelu_db_test.cpp
    tests/kelu/kelu_exec_test.cpp
    tests/kelu/kelu_index_test.cpp
    tests/kelu/kelu_concurrency_test.cpp
    tests/kur/kur_test.cpp
  )
  target_include_directories(kelu_tests PRIVATE tests/support)
endif()

if(VELMO_FUZZ)
  add_executable(kelu_query_fuzz tests/fuzz/query_fuzz.cpp)
  target_include_directories(kelu_query_fuzz PRIVATE tests/fuzz)
  target_compile_options(kelu_query_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(kelu_query_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(kelu_query_fuzz PRIVATE kelu zolva)
endif()

# The database against SQLite; `make bench` runs it with the others under build/.../bench.
if(VELMO_BENCH)
  find_package(benchmark REQUIRED)
  find_package(SQLite3 REQUIRED)
  add_executable(kelu_db_bench ${PROJECT_SOURCE_DIR}/bench/kelu_db_bench.cpp)
  target_include_directories(kelu_db_bench PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(kelu_db_bench PRIVATE kelu zolva benchmark::benchmark SQLite::SQLite3)
  set_target_properties(kelu_db_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
