// The JSON reading and writing code of the records in app_settings.h, compiled here once.
#include "engine/formats/json/record_impl.h"
#include "engine/settings/app_settings.h"

namespace vevodaz::formats::json {

template struct Codec<settings::AppSettings>;

}  // namespace vevodaz::formats::json
