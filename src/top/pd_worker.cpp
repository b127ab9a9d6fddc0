// Mode "w": this executable as a media worker. The channel arrives on descriptors 3-6 (the
// server's worker control puts it there); the worker library runs until its channel closes
// or it gets SIGINT/SIGTERM, and its result is the exit status. Linked into velmo only when
// the worker library is part of the build; otherwise the fallback in pd.cpp reports that.
#include <fcntl.h>

#include <cstdio>

#include "mediasoup-worker/lib.hpp"
#include "top/pd.h"

int pd_run_worker(int argc, char **argv) {
  // Started by hand there is no channel, and the library would abort.
  for (int fd = 3; fd <= 6; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      fprintf(stderr, "velmo: the media worker runs only with its channel on descriptors 3-6 (the server starts it)\n");
      return 1;
    }
  }
  return mediasoup_worker_run(argc, argv, "3.9.9", 3, 4, 5, 6, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
}
