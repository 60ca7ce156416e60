// The JSON reading and writing code of the records in records.h, compiled here once.
#include "engine/formats/json/record_impl.h"
#include "engine/tools/openclaw_config/records.h"

namespace vevodaz::formats::json {

template struct Codec<openclaw_config::OpenClawModelCost>;
template struct Codec<openclaw_config::OpenClawModelEntry>;
template struct Codec<openclaw_config::OpenClawProviderConfig>;
template struct Codec<openclaw_config::OpenClawDefaultModel>;
template struct Codec<openclaw_config::OpenClawModelCatalogEntry>;
template struct Codec<openclaw_config::OpenClawAgentsDefaults>;

}  // namespace vevodaz::formats::json
