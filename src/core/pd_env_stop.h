// Private to pd.cpp and pd_env.cpp: the stop state shared by the stop requests (any thread)
// and the start-up and shutdown sequence.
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
