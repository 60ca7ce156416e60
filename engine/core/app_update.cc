/*
 * Answers the question for a waiting update with none, whatever the circumstances.
 */
#include "engine/core/app_update.h"

namespace vevodaz::app_update {

std::optional<ReadyUpdate> ready() { return std::nullopt; }

}  // namespace vevodaz::app_update
