// The process record's stop state: what the stop requests (pd_env.h, any thread) leave for
// the start-up and shutdown sequence of the top (top/pd.cpp), which waits on it and takes the
// failure text. Nothing else uses it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

struct rv_poller;

struct pd_stop_state {
  std::mutex mtx;              // guards the poller pointer in pd_env between the stoppers and the shutdown
  bool pending = false;        // a stop asked for before the poller existed
  std::condition_variable cv;  // signalled with pending
  char failure[256] = {};      // the first failure that stopped the server; "" for none
};

extern pd_stop_state g_pd_stop;

// Sets pd_env's poller and passes on a stop asked for before it existed.
void pd_stop_poller_set(rv_poller *poller);
// The failure text given to pd_failure_stop ("" for none).
std::string pd_stop_failure_take();
