// Shared by the producer, consumer, observer, export and transport sources: the list links
// their records have in common (a producer and a data producer begin alike, so do a consumer
// and a data consumer), and small node-tree edits (set a member, replacing what was there;
// copy a member).
#pragma once

#include <cstdint>
#include <cstring>

#include "kul_json.h"
#include "media/rct/rct.h"
#include "media/rct/rct_rtp.h"

struct rct_transport;

// A data producer's or data consumer's creation reply (never null), stored under the lock into
// the record's fields: "sctpStreamParameters" copied into pool, "label" and "protocol" ("" when
// absent). PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED for a reply that does not parse.
[[nodiscard]] zvrc rct_data_reply_read(const KUL *reply, zvpool *pool, KUL_NODE **sctp, const char **label,
                                       const char **protocol);

// The leading fields of rct_producer and rct_producer_data.
struct rct_producer_link {
  rct_resource hdr;
  rct_transport *transport;  // parent; one reference held
  rct_resource *next;        // in the transport's producer list
  rct_resource *consumers;   // head of its consumers (rct_consumer_link)
};

// The leading fields of rct_consumer and rct_consumer_data.
struct rct_consumer_link {
  rct_resource hdr;
  rct_resource *producer;     // parent; one reference held
  rct_resource *next_of_producer;
  rct_transport *transport;   // one reference held
  rct_resource *next_of_transport;
};

// Unlinks r from the list at *head, whose items link through the rct_resource* at next_off.
inline void rct_list_unlink_lk(rct_resource **head, rct_resource *r, size_t next_off) {
  for (rct_resource **p = head; *p; p = (rct_resource **)((char *)*p + next_off)) {
    if (*p == r) {
      *p = *(rct_resource **)((char *)r + next_off);
      break;
    }
  }
  *(rct_resource **)((char *)r + next_off) = nullptr;
}

// Closes every item of the list (registry close, which may dispose of it: step on first).
inline void rct_list_close_lk(rct_resource *head, size_t next_off) {
  for (rct_resource *r = head, *next; r; r = next) {
    next = *(rct_resource **)((char *)r + next_off);
    (void)rct_resource_close_lk(r);
  }
}

// {"types": [...]} of the trace events of producers and consumers: bits 1 "rtp", 2
// "keyframe", 4 "nack", 8 "pli", 16 "fir", in that order.
[[nodiscard]] zvrc rct_trace_types_data(uint32_t bits, KUL **out);

// --- Node edits ------------------------------------------------------------------------------

inline void rct_node_remove_member(KUL_NODE *obj, const char *key) {
  KUL_NODE *m = rct_node_member(obj, key);
  if (m) kul_node_remove(obj, m);
}

// Turns n into an integer / boolean / text (borrowed, must outlive the tree) in place.
inline void rct_node_make_i64(KUL_NODE *n, int64_t v) {
  kul_node_clear_value(n);
  n->type = KUL_TYPE_I64;
  n->value.i64 = v;
}
inline void rct_node_make_bool(KUL_NODE *n, bool v) {
  kul_node_clear_value(n);
  n->type = KUL_TYPE_BOOL;
  n->value.vbool = v;
}
inline void rct_node_make_str(KUL_NODE *n, const char *s) {
  kul_node_clear_value(n);
  n->type = KUL_TYPE_STR;
  n->value.str = s;
  n->vsize = (int)strlen(s);
}

// Copies member key of src into dst when src has it.
inline zvrc rct_node_copy_member(KUL_NODE *dst, const KUL_NODE *src, const char *key, zvpool *pool) {
  KUL_NODE *m = rct_node_member(src, key);
  return m ? rct_node_add_clone(dst, key, m, pool) : 0;
}

// A new KUL built from a tree (kul_destroy).
inline zvrc rct_node_to_kul(const KUL_NODE *n, KUL **out) {
  return kul_from_node(out, n);
}
