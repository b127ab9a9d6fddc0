// Bodies of the fuzz targets, shared by the libFuzzer entry points and the plain test that
// replays every checked-in crasher. Each one aborts on a broken invariant.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kul_ptr.h"
#include "zvxstr.h"

namespace kelu_fuzz {

inline std::string print_node(const KUL_NODE *n, zvrc *rc) {
  zvxstr *x = zvxstr_create();
  *rc = kul_node_as_json(n, kul_xstr_printer, x, 0);
  std::string s(zvxstr_data(x), zvxstr_length(x));
  zvxstr_destroy(x);
  return s;
}

inline std::string print_doc(const KUL *k, zvrc *rc) {
  zvxstr *x = zvxstr_create();
  *rc = kul_as_json(k, kul_xstr_printer, x, 0);
  std::string s(zvxstr_data(x), zvxstr_length(x));
  zvxstr_destroy(x);
  return s;
}

inline void check(bool ok) {
  if (!ok) abort();
}

// JSON text: parse; our output must parse back; storable trees must print the same from binn.
inline void json(const uint8_t *data, size_t size) {
  char *text = (char *)malloc(size + 1);
  memcpy(text, data, size);
  text[size] = 0;
  zvpool *pool = zvpool_create_empty();
  KUL_NODE *root = nullptr;
  if (!kul_node_from_json(text, &root, pool)) {
    zvrc rc;
    std::string out = print_node(root, &rc);
    check(rc == 0);
    KUL_NODE *back = nullptr;
    check(kul_node_from_json(out.c_str(), &back, pool) == 0);
    KUL *k = nullptr;
    if ((root->type == KUL_TYPE_OBJECT || root->type == KUL_TYPE_ARRAY) && !kul_from_node(&k, root)) {
      std::string from_doc = print_doc(k, &rc);
      check(rc == 0);
      KUL_NODE *again = nullptr;
      check(kul_to_node(k, &again, false, pool) == 0);
      check(print_node(again, &rc) == from_doc);
      // A patch or a merge of the tree with itself must not break anything.
      KUL_NODE *copy = nullptr;
      check(kul_node_clone(root, &copy, pool) == 0);
      (void)kul_node_patch_or_merge(again, copy, pool);
      kul_destroy(&k);
    }
  }
  zvpool_destroy(pool);
  free(text);
}

// binn bytes from outside: validation first, then every reader stays inside the buffer.
inline void binn_bytes(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return;
  void *buf = malloc(size ? size : 1);
  memcpy(buf, data, size);
  KUL *k = nullptr;
  if (!kul_from_buf(&k, buf, (int)size, false)) {
    zvrc rc;
    std::string text = print_doc(k, &rc);
    zvpool *pool = zvpool_create_empty();
    KUL_NODE *root = nullptr;
    if (!kul_to_node(k, &root, true, pool) && !rc) {
      zvrc rc2;
      check(print_node(root, &rc2) == text);
    }
    KUL_PTR *ptr = nullptr;
    if (!kul_ptr_alloc("/*/*", &ptr)) {
      binn v;
      (void)kul_find_ptr(k, ptr, &v);
      free(ptr);
    }
    KUL_ITER it;
    if (!kul_iter_init(k, &it)) {
      KUL v;
      while (kul_iter_next(&it, &v, nullptr, nullptr)) (void)kul_get_i64(&v);
    }
    int64_t i;
    (void)kul_object_get_i64(k, "a", &i);
    zvpool_destroy(pool);
    kul_destroy(&k);
  } else {
    free(buf);
  }
}

}  // namespace kelu_fuzz
