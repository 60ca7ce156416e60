// The JSON reading and writing code of the records in sub_records.h, compiled here once.
#include "engine/formats/json/record_impl.h"
#include "engine/settings/sub_records.h"

namespace vevodaz::formats::json {

template struct Codec<settings::VisibleApps>;
template struct Codec<settings::UsageDisplaySettings>;
template struct Codec<settings::CodexQuotaProtection>;
template struct Codec<settings::SyncMethod>;
template struct Codec<settings::SkillStorageLocation>;

}  // namespace vevodaz::formats::json
