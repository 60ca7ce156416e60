#include "engine/services/provider/codex/direct_runtime.h"

#include "engine/core/runtime.h"

namespace vevodaz::services::provider::codex_direct {

boost::asio::awaitable<Result<std::optional<codex_official_models::NativeRows>>> off_runtime(RowsJob job) {
  // Not a coroutine itself: it hands back the runtime's awaitable, so no argument of a co_await
  // expression is a temporary (see blocking.h on g++ 12).
  auto work = [job = std::move(job)]() -> Result<std::optional<codex_official_models::NativeRows>> { return job(); };
  return runtime::off_runtime(std::move(work));
}

}  // namespace vevodaz::services::provider::codex_direct
