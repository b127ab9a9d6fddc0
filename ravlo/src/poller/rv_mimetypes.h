// File-name extensions to MIME type texts: a fixed table built into the program, searched by the
// DJB2 hash of the extension. Returned texts are static. No state, no allocation, no locks.
#pragma once

#include <cstddef>

// The type of an extension given without its dot; exact, case-sensitive. Null when unknown.
const char *rv_mimetype_by_ext(const char *ext);

// The type of the extension after the last '.' of a len-byte file name. Null when len is below 2
// or above 4096, the name ends with '.', or it has no '.' (a leading one counts).
const char *rv_mimetype_by_path_len(const char *path, size_t len);

// The same for a NUL-terminated name.
const char *rv_mimetype_by_path(const char *path);
