// Test records for driving the store at the file and log level: a chain of checksummed
// records in blocks of the data file, newest first, whose head pointer lives in the unused
// tail of database 1's block. Each operation runs under the store's read lock, as a store
// operation does, so a savepoint never splits one.
// Record: u32 magic | u32 value length | u64 key | u64 previous record | u32 CRC | value.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zval.h"
#include "zvkv_int.h"
#include "zvu_hash.h"

namespace zvtest {

const uint32_t kRecMagic = 0x52454331;
const uint64_t kRecHdr = 28;
const uint64_t kHeadOff = 217;  // inside database 1's block

struct Rec {
  uint64_t addr;
  uint64_t key;
  uint64_t prev;
  std::string value;
};

inline zvrc with_read_lock(ZVKV *s, const std::function<zvrc()> &fn) {
  zvrc rc = zvkv_check(s);
  if (rc) return rc;
  if (pthread_rwlock_rdlock(&s->rwl)) return ZV_ERROR_THREADING;
  rc = fn();
  pthread_rwlock_unlock(&s->rwl);
  return rc;
}

inline zvrc write_at(ZVKV *s, uint64_t off, const void *p, size_t n) {
  size_t w;
  return s->fsm.write(&s->fsm, (int64_t)off, p, n, &w);
}

inline zvrc read_at(ZVKV *s, uint64_t off, void *p, size_t n) {
  size_t r;
  zvrc rc = s->fsm.read(&s->fsm, (int64_t)off, p, n, &r);
  return rc ? rc : (r == n ? 0 : (zvrc)ZVKV_ERROR_CORRUPTED);
}

inline zvrc head_get(ZVKV *s, ZVKV_DB *db, uint64_t *out) {
  uint8_t b[8];
  zvrc rc = read_at(s, db->addr + kHeadOff, b, 8);
  *out = rc ? 0 : zvkv_get_u64(b);
  return rc;
}

inline zvrc head_set(ZVKV *s, ZVKV_DB *db, uint64_t v) {
  uint8_t b[8];
  zvkv_put_u64(b, v);
  return write_at(s, db->addr + kHeadOff, b, 8);
}

// Appends a record with key at the head of the chain.
inline zvrc rec_push(ZVKV *s, ZVKV_DB *db, uint64_t key, const std::string &value) {
  return with_read_lock(s, [&]() -> zvrc {
    uint64_t head;
    zvrc rc = head_get(s, db, &head);
    if (rc) return rc;
    int64_t addr = 0, len = 0;
    rc = s->fsm.allocate(&s->fsm, (int64_t)(kRecHdr + value.size()), &addr, &len,
                         ZVFSM_ALLOC_EXACT | ZVFSM_ALLOC_EXTEND_FILE);
    if (rc) return zvkv_set_fatal(s, rc);
    std::vector<uint8_t> b(kRecHdr + value.size());
    zvkv_put_u32(b.data(), kRecMagic);
    zvkv_put_u32(b.data() + 4, (uint32_t)value.size());
    zvkv_put_u64(b.data() + 8, key);
    zvkv_put_u64(b.data() + 16, head);
    zvkv_put_u32(b.data() + 24, zvu_crc32(value.data(), (int)value.size(), 0));
    memcpy(b.data() + kRecHdr, value.data(), value.size());
    rc = write_at(s, (uint64_t)addr, b.data(), b.size());
    if (!rc) rc = head_set(s, db, (uint64_t)addr);
    return rc ? zvkv_set_fatal(s, rc) : 0;
  });
}

// Reads and checks one record: magic, bounds, allocation and value CRC.
inline zvrc rec_read(ZVKV *s, uint64_t addr, Rec *out) {
  uint8_t h[kRecHdr];
  zvrc rc = read_at(s, addr, h, sizeof(h));
  if (rc) return rc;
  if (zvkv_get_u32(h) != kRecMagic) return ZVKV_ERROR_CORRUPTED;
  uint32_t n = zvkv_get_u32(h + 4);
  if (n > (1u << 24)) return ZVKV_ERROR_CORRUPTED;
  uint64_t blocks = (kRecHdr + n + 127) / 128 * 128;
  rc = s->fsm.check_allocation(&s->fsm, (int64_t)addr, (int64_t)blocks, true);
  if (rc) return rc;
  out->addr = addr;
  out->key = zvkv_get_u64(h + 8);
  out->prev = zvkv_get_u64(h + 16);
  out->value.resize(n);
  rc = read_at(s, addr + kRecHdr, out->value.data(), n);
  if (rc) return rc;
  return zvu_crc32(out->value.data(), (int)n, 0) == zvkv_get_u32(h + 24) ? 0 : (zvrc)ZVKV_ERROR_CORRUPTED;
}

// The whole chain, newest first.
inline zvrc rec_walk(ZVKV *s, ZVKV_DB *db, std::vector<Rec> *out) {
  out->clear();
  return with_read_lock(s, [&]() -> zvrc {
    uint64_t a;
    zvrc rc = head_get(s, db, &a);
    while (!rc && a) {
      Rec r;
      rc = rec_read(s, a, &r);
      if (rc) break;
      out->push_back(r);
      if (out->size() > 1000000) return ZVKV_ERROR_CORRUPTED;
      a = r.prev;
    }
    return rc;
  });
}

// Drops the oldest record of the chain (when it has two or more) and frees its blocks.
inline zvrc rec_drop_oldest(ZVKV *s, ZVKV_DB *db) {
  return with_read_lock(s, [&]() -> zvrc {
    uint64_t a;
    zvrc rc = head_get(s, db, &a);
    Rec prev{}, cur{};
    bool have_prev = false;
    while (!rc && a) {
      Rec r;
      rc = rec_read(s, a, &r);
      if (rc) return rc;
      if (!r.prev) break;
      prev = r;
      have_prev = true;
      a = r.prev;
    }
    if (rc || !have_prev) return rc;
    rc = rec_read(s, prev.prev, &cur);
    if (rc) return rc;
    uint8_t z[8] = {};
    rc = write_at(s, prev.addr + 16, z, 8);
    if (!rc) rc = s->fsm.deallocate(&s->fsm, (int64_t)cur.addr, (int64_t)((kRecHdr + cur.value.size() + 127) / 128 * 128));
    return rc ? zvkv_set_fatal(s, rc) : 0;
  });
}

// Drops the oldest record, known to the caller with the record just newer than it.
inline zvrc rec_unlink(ZVKV *s, uint64_t newer, uint64_t oldest, size_t oldest_len) {
  return with_read_lock(s, [&]() -> zvrc {
    uint8_t z[8] = {};
    zvrc rc = write_at(s, newer + 16, z, 8);
    if (!rc) rc = s->fsm.deallocate(&s->fsm, (int64_t)oldest, (int64_t)((kRecHdr + oldest_len + 127) / 128 * 128));
    return rc ? zvkv_set_fatal(s, rc) : 0;
  });
}

inline std::string value_for(uint64_t key, size_t len) {
  std::string v(len, 'a');
  for (size_t i = 0; i < len; ++i) v[i] = (char)('a' + (key * 31 + i * 7) % 26);
  return v;
}

}  // namespace zvtest
