// Non-cryptographic hashes: CRC-32 (MSB-first, as the write-ahead log checks its records),
// MurmurHash3 x64-128 (string keys of hash maps), a 31-multiplier string hash, and integer
// base-2 logarithms. No state besides the process-wide MurmurHash3 seed.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 of len bytes, polynomial 0x04C11DB7, no reflection, the caller's initial value and no
// final XOR (init 0xFFFFFFFF gives the MPEG-2 variant). len <= 0 returns init. data is borrowed.
uint32_t zvu_crc32(const void *data, int len, uint32_t init);

// MurmurHash3 x64 128-bit of len bytes with a 32-bit seed; writes the two 64-bit words to out.
void zvu_murmur3_128(const void *data, size_t len, uint32_t seed, uint64_t out[2]);

// MurmurHash3 x64-128 with the process-wide seed; the low 32 bits of the second output word.
// The string hash of zvhmap_create_str maps.
uint32_t zvu_murmur3_hash(const void *data, size_t len);

// Replaces the process-wide seed (0x02FA1BCA at start). Set it before anything is hashed: maps
// that already hold keys would no longer find them.
void zvu_murmur3_set_seed(uint32_t seed);

// h = h * 31 + c over the NUL-terminated text, each character a signed byte, 32-bit arithmetic;
// the empty text gives 0.
uint32_t zvu_str_hash(const char *text);

// Index of the highest set bit (floor of log2); 0 gives 0.
uint32_t zvu_log2_u32(uint32_t v);
uint32_t zvu_log2_u64(uint64_t v);
