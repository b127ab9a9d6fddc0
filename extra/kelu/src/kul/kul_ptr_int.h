// Internals shared by the pointer and patch files of kul/ (never include from outside).
#pragma once

#include "kul_ptr.h"

// Parses into buf when it is large enough, else into a heap block (free it when != buf).
[[nodiscard]] zvrc kul_ptr_parse_into(const char *text, KUL_PTR **out, void *buf, size_t bufsize);
// True when every segment of a is the same segment of b (a is b or one of its ancestors).
bool kul_ptr_is_prefix(const KUL_PTR *a, const KUL_PTR *b);
// A canonical decimal array index: "0" or digits without a leading zero.
bool kul_ptr_index(const char *seg, int *out);
// The patch finder's step: object member with exactly this key, array element at a canonical
// index; null otherwise.
KUL_NODE *kul_ptr_child(KUL_NODE *parent, const char *seg);
// Follows the first nseg segments from root.
KUL_NODE *kul_ptr_follow(KUL_NODE *root, const KUL_PTR *ptr, int nseg);
