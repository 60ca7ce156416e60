// The JSON reading and writing code of the records in opencode_provider_config.h, compiled here once.
#include "engine/formats/json/record_impl.h"
#include "engine/core/opencode_provider_config.h"

namespace vevodaz::formats::json {

template struct Codec<OpenCodeModelLimit>;
template struct Codec<OpenCodeModel>;
template struct Codec<OpenCodeProviderOptions>;
template struct Codec<OpenCodeProviderConfig>;

}  // namespace vevodaz::formats::json
