// TLS adapter: a BearSSL engine between the socket and the poller adapter operations, so the HTTP
// and WebSocket servers need not know about TLS. TLS 1.2 only, ECDHE with AES-GCM or
// ChaCha20-Poly1305. A server refuses renegotiation (the peer gets a no_renegotiation alert and
// keeps its session), picks the suite in its own order of preference, and resumes sessions kept
// per material (LRU, 4096 entries, emptied when the material is replaced; a connection whose
// spec carries no material keeps none). The engine is driven by the pump, the slot's handler,
// under the adapter's recursive mutex. When the owner's on_event answers -1 the connection is
// not closed at once: the pump sends what the engine still holds, then a close_notify, dropping
// what the peer sends meanwhile, for at most 5 seconds. The server's chain and key are decoded
// once per configuration (the material) and shared by reference between connections. The
// adapter's has_pending_write counts the records still in the engine; the few it has staged for
// one write leave at the end of the pass, at the next writable event, or before the close.
#pragma once

#include <cstdint>

#include "rv_poller_adapter.h"
#include "zvlog.h"

#define BRS_ERROR_LIST(X)                                                                         \
  X(274001, BRS_ERROR_INVALID_CASCERT_DATA, "Invalid CA cetificates (BRS_ERROR_INVALID_CASCERT_DATA)") \
  X(274002, BRS_ERROR_INVALID_PRIVKEY_DATA, "Invalid private key data (BRS_ERROR_INVALID_PRIVKEY_DATA)")

enum brs_error : uint32_t {
#define BRS_X(code, name, text) name = code,
  BRS_ERROR_LIST(BRS_X)
#undef BRS_X
};

// The explainer of the BRS_ERROR_* family.
const char *rv_brssl_ecodefn(locale_t locale, uint32_t code);

struct rv_brssl_material;

// Decodes a certificate chain and a private key (text or file path; len < 0: text length).
// 70017 for empty or missing input, 274001 unreadable certificates, 274002 unreadable key, each
// logged. Null on failure. The result has one reference.
rv_brssl_material *rv_brssl_material_load(const char *certs, int64_t certs_len, bool certs_in_buffer,
                                          const char *private_key, int64_t private_key_len,
                                          bool private_key_in_buffer, zvrc *out_rc);
// Takes one more reference (null passes through).
rv_brssl_material *rv_brssl_material_ref(rv_brssl_material *m);
// Drops a reference; the last one wipes the key and frees everything. Null is ignored.
void rv_brssl_material_unref(rv_brssl_material *m);

struct rv_brssl_server_poller_adapter_spec {
  rv_poller *poller;                        // required
  rv_poller_adapter_on_event on_event;      // required
  rv_poller_adapter_on_dispose on_dispose;  // optional
  const char *certs;                        // chain as text or path (ignored when material is given)
  const char *private_key;
  int64_t certs_len;  // < 0: text length
  int64_t private_key_len;
  void *user_data;
  int64_t timeout;
  uint32_t events;
  uint32_t events_mod;  // not used: the TLS slot is edge-triggered, re-armed after every pass
  int32_t fd;
  bool certs_in_buffer;
  bool private_key_in_buffer;
  rv_brssl_material *material;  // decoded chain and key; borrowed (the adapter takes its own reference)
};

// Makes a TLS server connection over fd and registers its slot. The socket is taken in every
// case (closed on failure, unless the poller already manages it). 70017 with a logged text for a
// bad spec; 274001, 274002; 70013; codes of rv_poller_add.
[[nodiscard]] zvrc rv_brssl_server_poller_adapter_create(const rv_brssl_server_poller_adapter_spec *spec);

struct rv_brssl_client_poller_adapter_spec {
  rv_poller *poller;                        // required
  const char *host;                         // server name, sent and (unless skipped) checked
  rv_poller_adapter_on_event on_event;      // required
  rv_poller_adapter_on_dispose on_dispose;  // optional
  const char *certs;                        // trusted CA certificates (PEM or DER); null: the system bundle
  int64_t certs_len;                        // < 0: text length
  void *user_data;
  int64_t timeout;
  uint32_t events;
  uint32_t events_mod;  // not used
  int32_t fd;
  // Verification is on unless switched off explicitly.
  bool insecure_skip_peer_verify;
  bool insecure_skip_host_verify;
};

// Makes a TLS client connection over a connected fd and registers its slot. The socket is taken
// in every case. 70017 for a bad spec; 274001 when no trust anchor could be loaded; 70013; codes
// of rv_poller_add.
[[nodiscard]] zvrc rv_brssl_client_poller_adapter_create(const rv_brssl_client_poller_adapter_spec *spec);
