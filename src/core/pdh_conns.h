// Open WebSocket connections (signalling channels, whiteboards) by the user and the HTTP session
// they were opened with, so that ending a session, changing a password, removing or demoting a
// user reaches the connections too: a connection checks its rights when it opens, and would
// otherwise keep them for its whole life.
// Threads: any. Lock order: the registry mutex, then a connection's WebSocket mutex (through
// rv_ws_drop); nothing else runs under it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rv_ws_server.h"

// A connection's entry, embedded in the owner's record. Listed from pdh_conn_add until
// pdh_conn_remove, which must come before the WebSocket session can go.
struct pdh_conn {
  rv_ws_sess *ws;
  int64_t user_id;  // 0: no signed-in user
  char sid[33];     // "" without a session
  pdh_conn *prev, *next;
  bool listed;
};

// Lists the connection with the user and session (sid may be null). Nothing for a null ws.
void pdh_conn_add(pdh_conn *c, rv_ws_sess *ws, int64_t user_id, const char *sid);
// Unlists it; a connection never listed, or already unlisted, is fine.
void pdh_conn_remove(pdh_conn *c);

// Ends (drops) every listed connection of the session. Returns how many.
int pdh_conns_end_session(const char *sid);
// Ends every listed connection of the user, except those of except_sid (may be null).
int pdh_conns_end_user(int64_t user_id, const char *except_sid);
// The sessions that have a listed connection, each once.
std::vector<std::string> pdh_conns_sessions();
