// Debug dumps of the key-value store: a database's skip list level by level, one SBLK with its
// pairs, one KVBLK with its index. They print stored keys and values, so they are for
// debugging sessions only: never call them on the server's log path or with real user data.
// Private to zolva/src/kv and its tests.
#pragma once

#include <cstdio>

#include "zvkv_int.h"

enum : uint8_t {
  ZVKV_DUMP_NO_LEVELS = 0x01,  // levels printed as -1, the head's n list left out
  ZVKV_DUMP_VALUES = 0x02,     // values (cut to 96 bytes) beside the keys
};

// Every SBLK on level of db, from the database block along n[level]. Takes the store's lock
// shared and the database's lock shared. A load failure is logged and returned.
[[nodiscard]] zvrc zvkv_dump_db(FILE *out, ZVKV_DB *db, uint8_t flags, int level);
// One SBLK and its pairs (its KVBLK is loaded when needed). Caller holds the database's lock.
[[nodiscard]] zvrc zvkv_dump_sblk(FILE *out, ZVKV_SEARCH_CTX *ctx, SBLK *s, uint8_t flags);
// One KVBLK: header and the 32 slots, values cut to maxval bytes. Caller holds the lock.
[[nodiscard]] zvrc zvkv_dump_kvblk(FILE *out, KVBLK *kb, int maxval);
