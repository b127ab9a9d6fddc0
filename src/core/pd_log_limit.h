// What one client (a session, an address, a user) can make the server log: within a minute the
// first [log] client_lines_per_minute lines of a kind for a key are written, the rest only
// counted; once the minute is over one line says how many were left out ("… and 18211 more
// refused commands from session X in the last minute"). So whatever a client sends, its share
// of the log stays a few lines a minute. Keys are bounded in number: past that, new keys share
// one record. Threads: any; a small table under its own mutex, the summaries written outside it.
#pragma once

#include <cstdint>

#include "core/pd_settings.h"

// One kind of client-triggered line; what names the lines and whose they are, for the summary
// ("refused commands from session"). Static storage.
struct pd_log_limit {
  const char *what;
};

struct pd_log_limit_conf {
  int32_t lines_per_minute;  // [log] client_lines_per_minute
};

// Whether a line of kind for key (a session uuid, an address, a user id; escaped by the caller
// when it comes from the client) may be written now; false: it is counted for the summary.
// Writes the summaries of the minutes that ended meanwhile.
bool pd_log_limit_pass(const pd_log_limit *kind, const char *key);
// Writes the summaries of the minutes that ended (the periodic pass calls it, so a flood that
// stopped is still told).
void pd_log_limit_flush();
// Forgets every record (tests).
void pd_log_limit_reset();

const pd_log_limit_conf *pd_log_limit_conf_get();
// The limiter's key of [log].
extern const pd_settings_section pd_log_limit_conf_section;
