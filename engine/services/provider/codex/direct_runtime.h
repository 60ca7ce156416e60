// codex_direct::off_runtime: runs the blocking fetch of the official Codex model rows on the
// engine runtime's blocking pool, so the asynchronous mode controller never blocks an io thread
// on the version probe or the backend request. Apart from direct.h to keep Asio out of it.
//
//   codex_direct::RowsJob job = [login] { return codex_official_models::rows_for_switch(login); };
//   auto fetch = codex_direct::off_runtime(std::move(job));
//   Result<std::optional<NativeRows>> rows = co_await std::move(fetch);
//   prepared.native_rows = NativeRowsFetch{std::move(*rows)};
#pragma once

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "engine/core/error.h"
#include "engine/services/provider/codex/official_models.h"

namespace vevodaz::services::provider::codex_direct {

// A blocking job producing the rows for a stack catalog (none: no list could be had).
using RowsJob = std::function<std::optional<codex_official_models::NativeRows>()>;

// The job's rows as it returns them; a job that cannot start or ends by an exception gives the
// message "后台线程异常退出: {}" with the reason. The awaiting coroutine resumes on its executor.
boost::asio::awaitable<Result<std::optional<codex_official_models::NativeRows>>> off_runtime(RowsJob job);

}  // namespace vevodaz::services::provider::codex_direct
