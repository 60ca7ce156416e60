// The JSON reading and writing code of the records in feature_configs.h, compiled here once.
#include "engine/formats/json/record_impl.h"
#include "engine/database/dao/feature_configs.h"

namespace vevodaz::formats::json {

template struct Codec<database::OptimizerConfig>;
template struct Codec<database::RectifierConfig>;
template struct Codec<database::PrivacyFilterConfig>;
template struct Codec<database::CopilotOptimizerConfig>;

}  // namespace vevodaz::formats::json
