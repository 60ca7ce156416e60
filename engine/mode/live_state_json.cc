// The JSON reading and writing code of the records in live_state.h, compiled here once.
#include "engine/formats/json/record_impl.h"
#include "engine/mode/live_state.h"

namespace vevodaz::formats::json {

template struct Codec<mode::Mode>;
template struct Codec<mode::Contract>;
template struct Codec<mode::Written>;
template struct Codec<mode::StackState>;
template struct Codec<mode::ModeState>;
template struct Codec<mode::PendingTarget>;
template struct Codec<mode::PendingFile>;
template struct Codec<mode::Pending>;
template struct Codec<mode::AppLiveState>;
template struct Codec<mode::LiveState>;

}  // namespace vevodaz::formats::json
