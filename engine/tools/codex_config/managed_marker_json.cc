// The JSON reading and writing code of the records in managed_marker.h, compiled here once.
#include "engine/formats/json/record_impl.h"
#include "engine/tools/codex_config/managed_marker.h"

namespace vevodaz::formats::json {

template struct Codec<codex_config::CodexManagedOAuthLiveAuthMarker>;

}  // namespace vevodaz::formats::json
