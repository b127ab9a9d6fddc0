// The workers' memory account: what the open rooms make the workers hold, from the rooms
// themselves (each video producer is consumed by every other member), against what the machine
// can give. Checked in the same hold of the registry lock as the join or producer it admits.
#include <cinttypes>

#include "media/rct/rct_producer.h"
#include "media/wrc/wrc.h"
#include "media/wrc/wrc_mem.h"
#include "room/rct_room_int.h"
#include "zvulist.h"

namespace {

void add_room(rct_resource *r, void *arg) {
  auto *room = (rct_room *)r;
  if (r->closed) return;
  int64_t members = 0;
  for (rct_room_member *m = room->members; m; m = m->next)
    if (!m->hdr.closed) members++;
  if (members > 1) *(int64_t *)arg += rct_room_videos_lk(room) * (members - 1);
}

}  // namespace

int64_t rct_room_member_videos_lk(const rct_room_member *m) {
  int64_t n = 0;
  for (size_t i = 0, len = m && m->resources ? zvulist_length(m->resources) : 0; i < len; i++) {
    auto *e = (rct_member_res *)zvulist_get(m->resources, i);
    if (e->r->type != RCT_TYPE_PRODUCER || e->r->closed) continue;
    auto *p = (rct_producer *)e->r;
    if (!p->close_sent && p->spec && p->spec->kind == RCT_KIND_VIDEO) n++;
  }
  return n;
}

int64_t rct_room_videos_lk(const rct_room *room) {
  int64_t n = 0;
  for (rct_room_member *m = room->members; m; m = m->next)
    if (!m->hdr.closed) n += rct_room_member_videos_lk(m);
  return n;
}

bool rct_room_mem_fits_lk(int64_t extra, const char *what) {
  if (extra <= 0) return true;
  int64_t consumers = 0;
  rct_resource_each_lk(RCT_TYPE_ROOM, add_room, &consumers);
  const int64_t workers = wrc_worker_count() > 0 ? wrc_worker_count() : 1;
  const int64_t expected = workers * WRC_MEM_WORKER_BASE + (consumers + extra) * WRC_MEM_VIDEO_CONSUMER;
  const int64_t budget = wrc_mem_budget();
  if (expected <= budget) return true;
  ZVL_WARN(0,
           "Refused %s: the media workers would need %.1f MiB (%" PRId64 " workers, %" PRId64
           " video consumers) of the %.1f MiB they may take",
           what, (double)expected / 1048576, workers, consumers + extra, (double)budget / 1048576);
  return false;
}
