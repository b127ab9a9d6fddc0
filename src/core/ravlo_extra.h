// Helpers over the networking library used by every handler of the server: route and
// WebSocket endpoint registration, response bodies with optional gzip, JSON answers and
// WebSocket frames, typed records attached to a connection (closed and disposed with it), and
// the allow-list HTML writer for chat markup.
// Threads: any pool thread. The record list of a connection is guarded by its request's
// recursive mutex; close and dispose callbacks always run after that mutex is released.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kul.h"
#include "kul_json.h"
#include "rv_http_server.h"
#include "rv_wf.h"
#include "rv_ws_server.h"
#include "zvlog.h"

// Bodies below this many bytes are sent as they are.
#define RVX_GZIP_THRESHOLD 256

// Answers 200 with body (content type as rv_http_response_write takes it). With gzip set and a
// body of RVX_GZIP_THRESHOLD bytes or more, the body goes gzip-compressed (level 3) with
// "content-encoding: gzip", unless the request's Accept-Encoding does not take gzip or
// compression does not make it smaller: then it goes as is.
// Returns 1 when written, -1 when writing failed, 500 when memory ran out (logged).
int rvx_response_send(rv_wf_req *req, const char *content_type, const char *body, size_t len, bool gzip);

// Whether the request's Accept-Encoding takes gzip ("gzip", "x-gzip" or "*" without q=0).
bool rvx_accepts_gzip(rv_http_request *http);
// Prints the document or tree as compact JSON and sends it as "application/json" (status is
// ignored: always 200). 500 when printing fails (logged).
int rvx_response_json(rv_wf_req *req, const KUL *doc, int status, bool gzip);
int rvx_response_json_node(rv_wf_req *req, const KUL_NODE *node, int status, bool gzip);

// One text frame of compact JSON; true when queued, false when printing (logged) or sending
// failed.
bool rvx_ws_send_json(rv_ws_sess *ws, const KUL *doc);
bool rvx_ws_send_json_node(rv_ws_sess *ws, const KUL_NODE *node);

// ---- Routes ----

// Adds one route below parent (tag null: the pattern is the tag; pattern null: the route takes
// every path its parent passes on), with user_data for its handler (borrowed: it must outlive
// the routes). The web framework's codes, logged with the tag; *out (may be null) receives the
// route.
[[nodiscard]] zvrc rvx_route_add(rv_wf_route *parent, const char *pattern, uint32_t flags, rv_wf_handler h,
                                 const char *tag, rv_wf_route **out, void *user_data = nullptr);
// Adds a GET route below parent that upgrades to a WebSocket with a copy of hs. 70013 and the
// web framework's codes, logged with the tag.
[[nodiscard]] zvrc rvx_ws_route_add(rv_wf_route *parent, const char *pattern, const char *tag,
                                    const rv_ws_handler_spec *hs);

// ---- Records attached to a connection ----

// Kinds of attached records: the user session here; the wings above declare their own kinds
// in their headers (2 the whiteboard client, 3 the room member link), one number each.
enum : int32_t {
  RVX_KIND_WS_SESS = 1,
  RVX_KIND_WS_ADDR = 4,  // the client's address, read at the upgrade, for the session made after it
};

// The head of every attached record; the owner's fields follow it in the same allocation.
struct rvx_data {
  int32_t kind;
  void (*close)(rvx_data *d);    // may be null
  void (*dispose)(rvx_data *d);  // null: the record is one malloc block, freed with free()
  rvx_data *next;
};

// Puts the record at the head of the connection's list (the list takes it).
void rvx_data_push(rv_http_request *http, rvx_data *d);
// Takes the place of the first record of d's kind (which is closed and disposed), else pushes.
void rvx_data_set(rv_http_request *http, rvx_data *d);
// Closes and disposes every record of that kind.
void rvx_data_remove(rv_http_request *http, int32_t kind);
// The first record of that kind (borrowed; valid while it stays attached), or null.
rvx_data *rvx_data_find(rv_http_request *http, int32_t kind);
// Closes every record (in list order), then disposes every record. Installed as the request's
// on-dispose hook by the basic handler.
void rvx_data_dispose_all(rv_http_request *http);

// ---- Chat markup ----

// Writes a markup tree (text strings, arrays of items, elements {"t": tag, "a": {attrs},
// "c": [children]}) as HTML through an allow-list: tags B I U S EM STRONG CODE PRE BR P SPAN UL
// OL LI BLOCKQUOTE A IMG (upper case), attributes title and alt, href on A, src on IMG, URLs
// of the schemes http, https and mailto only; & < > " ' escaped in text and values. Any other
// element is dropped with its content. *out: a new heap text (free() it); "" for a null tree.
// A text or attribute value holding a control character other than tab, line feed and carriage
// return (NUL and DEL included) refuses the whole tree: ZV_ERROR_INVALID_VALUE. 70013.
[[nodiscard]] zvrc rvx_json_to_html(const KUL_NODE *node, char **out);
// Plain text as HTML text: escaped as above and refused on the same control characters.
[[nodiscard]] zvrc rvx_text_to_html(const char *text, size_t len, char **out);
