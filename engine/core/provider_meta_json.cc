// The JSON reading and writing code of the records in provider_meta.h, compiled here once.
#include "engine/formats/json/record_impl.h"
#include "engine/core/provider_meta.h"

namespace vevodaz::formats::json {

template struct Codec<ProviderMeta>;

}  // namespace vevodaz::formats::json
