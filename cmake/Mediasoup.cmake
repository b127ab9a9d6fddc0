# mediasoup::worker: the media worker library from the cache that scripts/mediasoup.sh
# fills (VELMO_MEDIASOUP_DIR, with lib/ and include/), and the Debian libraries it needs.
# The library is never sanitized: sanitizer builds of our code link it as it is.
if(NOT VELMO_MEDIASOUP_DIR)
  return()
endif()

set(ms_lib "${VELMO_MEDIASOUP_DIR}/lib/libmediasoup-worker.a")
if(NOT EXISTS "${ms_lib}" OR NOT EXISTS "${VELMO_MEDIASOUP_DIR}/include/mediasoup-worker/lib.hpp")
  message(FATAL_ERROR "VELMO_MEDIASOUP_DIR (${VELMO_MEDIASOUP_DIR}) holds no built worker; "
    "run scripts/mediasoup.sh")
endif()

find_package(OpenSSL REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELMO_MS_DEPS REQUIRED IMPORTED_TARGET libuv libsrtp2 usrsctp)

add_library(mediasoup::worker STATIC IMPORTED GLOBAL)
set_target_properties(mediasoup::worker PROPERTIES
  IMPORTED_LOCATION "${ms_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${VELMO_MEDIASOUP_DIR}/include"
  INTERFACE_LINK_LIBRARIES
    "OpenSSL::SSL;OpenSSL::Crypto;PkgConfig::VELMO_MS_DEPS;absl::flat_hash_map;absl::flat_hash_set;absl::btree;absl::optional;absl::strings;Threads::Threads;${CMAKE_DL_LIBS}")
