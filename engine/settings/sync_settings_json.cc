// The JSON reading and writing code of the records in sync_settings.h, compiled here once.
#include "engine/formats/json/record_impl.h"
#include "engine/settings/sync_settings.h"

namespace vevodaz::formats::json {

template struct Codec<settings::WebDavSyncStatus>;
template struct Codec<settings::WebDavSyncSettings>;
template struct Codec<settings::S3SyncSettings>;

}  // namespace vevodaz::formats::json
