// The JSON reading and writing code of the records in provider_meta_records.h, compiled here once.
#include "engine/formats/json/record_impl.h"
#include "engine/core/provider_meta_records.h"

namespace vevodaz::formats::json {

template struct Codec<UsageScript>;
template struct Codec<AuthBindingSource>;
template struct Codec<AuthBinding>;
template struct Codec<CodexChatReasoningConfig>;
template struct Codec<LocalProxyRequestOverrides>;
template struct Codec<ClaudeDesktopMode>;
template struct Codec<ClaudeDesktopModelRoute>;
template struct Codec<ClaudeStackModel>;
template struct Codec<CustomEndpoint>;
template struct Codec<OpenCodeConfigFormat>;

}  // namespace vevodaz::formats::json
