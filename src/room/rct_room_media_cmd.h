// Media signalling commands of room members: WebRTC transports (made, connected, ICE
// restarted), producers (made from the browser's RTP parameters, paused, resumed, closed),
// consumers (made for every other member, announced with {"cmd": "consumer"}, paused,
// resumed, tuned) and the audio producers' place in the room's observers. The handlers stand
// in the room wing's one command table (rct_room_cmd.cpp), each beside its word. Who may send: in a webinar only the room's owner gets a send transport, and a
// producer is made only on the member's own send transport.
// Browser input is checked before it reaches a worker request: resource ids are 36-byte
// UUID texts, kinds, directions, priorities and layers integers in range, RTP capabilities and
// parameters within the size limits of rct_rtp.h and validated.
// Threads: the signalling channel's command pool ("pdws-"); the registry lock is taken only
// for lookups and linking, never
// across a worker request or a send.
#pragma once

#include <cstdint>

#include "zvlog.h"

struct pdh_ws_cmd_ctx;

// The handlers of the media words: "rtp_capabilities", "transports_init",
// "transport_connect", "transport_restart_ice", "transport_produce", "producer_close" /
// "producer_pause" / "producer_resume" (one handler, by the word), "consumer_resume" /
// "consumer_pause" / "consumer_created", "consumer_set_priority",
// "consumer_set_preferred_layers", "acquire_room_streams".
[[nodiscard]] zvrc rct_room_media_rtp_capabilities(pdh_ws_cmd_ctx *ctx, void *user_data);
[[nodiscard]] zvrc rct_room_media_transports_init(pdh_ws_cmd_ctx *ctx, void *user_data);
[[nodiscard]] zvrc rct_room_media_transport_connect(pdh_ws_cmd_ctx *ctx, void *user_data);
[[nodiscard]] zvrc rct_room_media_transport_restart_ice(pdh_ws_cmd_ctx *ctx, void *user_data);
[[nodiscard]] zvrc rct_room_media_transport_produce(pdh_ws_cmd_ctx *ctx, void *user_data);
[[nodiscard]] zvrc rct_room_media_producer_op(pdh_ws_cmd_ctx *ctx, void *user_data);
[[nodiscard]] zvrc rct_room_media_consumer_pause_resume(pdh_ws_cmd_ctx *ctx, void *user_data);
[[nodiscard]] zvrc rct_room_media_consumer_set_priority(pdh_ws_cmd_ctx *ctx, void *user_data);
[[nodiscard]] zvrc rct_room_media_consumer_set_preferred_layers(pdh_ws_cmd_ctx *ctx, void *user_data);
[[nodiscard]] zvrc rct_room_media_acquire_room_streams(pdh_ws_cmd_ctx *ctx, void *user_data);

// Asks for a paused consumer of the producer on the member's receive transport without
// waiting for the worker; once it is made it is linked to the member (resource list and owner
// map) and announced to it, each member's consumers in the order they were asked for. Nothing
// happens when the member has a consumer of that producer already (or one on its way); nor,
// with a WARN line, when the member has no receive transport or capabilities, the producer has
// no owning member or cannot be consumed with the member's capabilities.
// PD_ERROR_RESOURCE_NOT_FOUND member gone; the codes of consumer creation and delivery.
[[nodiscard]] zvrc rct_room_media_consumer_create(int32_t member_id, int32_t producer_id);
