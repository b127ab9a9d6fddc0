# Ravlo, second half: web framework, sessions, WebSocket server, child processes, request data,
# static files, Base64 and MIME utilities, the DER writer and certificate requests.
# Included from ravlo/CMakeLists.txt once the ravlo and ravlo_tests targets exist.
if(TARGET ravlo)
  find_path(RAVLO_WSLAY_INCLUDE wslay/wslay.h REQUIRED)
  find_library(RAVLO_WSLAY_LIB wslay REQUIRED)

  target_sources(ravlo PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/src/poller/rv_base64.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/poller/rv_mimetypes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/poller/rv_proc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/http/rv_wf.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/http/rv_wf_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/http/rv_wf_data.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/http/rv_wf_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/ws/rv_ws_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/bearssl/bre/bre_asn1.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/bearssl/bre/bre_pkcs10.cpp
  )
  target_include_directories(ravlo PUBLIC
    ${CMAKE_CURRENT_LIST_DIR}/src/ws
    ${CMAKE_CURRENT_LIST_DIR}/src/bearssl/bre
    ${RAVLO_WSLAY_INCLUDE}
  )
  # BearSSL comes from the first half (BEARSSL_LIBRARY).
  target_link_libraries(ravlo PUBLIC ${RAVLO_WSLAY_LIB})

  if(TARGET ravlo_tests)
    target_sources(ravlo_tests PRIVATE
      ${CMAKE_CURRENT_LIST_DIR}/tests/poller/rv_base64_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/poller/rv_mimetypes_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/poller/rv_proc_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/http/rv_wf_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/http/rv_wf_session_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/http/rv_wf_data_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/http/rv_wf_file_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/ws/rv_ws_server_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/bearssl/bre_asn1_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/bearssl/bre_pkcs10_test.cpp
    )
    target_compile_definitions(ravlo_tests PRIVATE BRE_TEST_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/tests/bearssl/data")
  endif()
endif()
