// app_update: the application update that has been downloaded and waits to be installed.
//
//   if (auto update = app_update::ready()) menu.add_restart_item(update->version);
//
// The desktop has no updater yet, so nothing ever fills the slot and `ready` answers none.
#pragma once

#include <optional>
#include <string>

namespace vevodaz::app_update {

struct ReadyUpdate {
  std::string version;
  std::optional<std::string> notes{};
};

// The update ready to install, or none. Never fails.
std::optional<ReadyUpdate> ready();

}  // namespace vevodaz::app_update
