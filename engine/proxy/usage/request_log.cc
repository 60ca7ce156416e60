/*
 * Returns null for both jobs, defined here because destroying a `unique_ptr<BatchJob>` needs the
 * complete type.
 */
#include "engine/proxy/usage/request_log.h"

#include "engine/database/batch_writer.h"

namespace vevodaz::proxy::usage {

std::unique_ptr<database::BatchJob> RequestLog::usage_job(QueuedUsageRow) { return nullptr; }

std::unique_ptr<database::BatchJob> RequestLog::error_job(ErrorRow) { return nullptr; }

}  // namespace vevodaz::proxy::usage
