// The lock that serialises whole database backups (copy, check and trimming of the "backups"
// folder). Taken before the connection lock, never while it is held.
//
//   auto guard = sync_utils::lock_file_operation(database::BACKUP_FILE_OPERATION_LOCK);
#pragma once

#include "engine/core/sync_utils.h"

namespace vevodaz::database {

inline constinit sync_utils::FileOperationLock BACKUP_FILE_OPERATION_LOCK;

}  // namespace vevodaz::database
