// Client-supplied text (user names, paths, header values) made safe for one log line:
// control bytes, quotes, backslashes and bytes that are not UTF-8 are escaped, and the result
// is cut to a bounded length. No state; any thread.
#pragma once

#include <cstddef>

struct rv_proc_spec;

// Escaped output longer than this is cut and ends in "...".
#define PD_LOG_TEXT_MAX 128
// A buffer that always holds the whole escaped and cut text with its NUL.
#define PD_LOG_TEXT_SIZE (PD_LOG_TEXT_MAX + 8)

// Writes len bytes of text (null: none) into buf (size bytes, at least 1) escaped: '"' and
// '\\' get a backslash, other bytes below 0x20, 0x7f and invalid UTF-8 become "\xNN"; valid
// UTF-8 sequences stay. Output beyond PD_LOG_TEXT_MAX (or what fits) is cut at a whole
// character or escape and "..." appended. Returns buf.
char *pd_log_text(char *buf, size_t size, const char *text, size_t len);

// Logs "<what>: <command line>" (INFO) for a child about to be started; the program alone when
// memory is short.
void pd_log_spawn(const char *what, const rv_proc_spec *spec);
