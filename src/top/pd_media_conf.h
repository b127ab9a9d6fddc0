// The media section adapter: the media wing's settings record (wrc_config) is filled from
// [worker], [rtc] ports and [dtls] by these key tables, so that the media wing itself knows
// nothing of the configuration reader. Start-up adds the handles and hands it to wrc_init.
#pragma once

#include "core/pd_settings.h"
#include "media/wrc/wrc.h"

// The media wing's settings, held here; start-up completes the record with the handles and
// lends it to worker control until wrc_dispose.
wrc_config *pd_media_conf_record();
// The key tables of [worker], [rtc] and [dtls] over that record.
extern const pd_settings_section pd_media_conf_sections[3];
