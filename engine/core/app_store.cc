#include "engine/core/app_store.h"

#include <mutex>
#include <shared_mutex>

namespace vevodaz::app_store {
namespace {

struct Override {
  std::shared_mutex mutex;
  std::optional<std::filesystem::path> dir;  // guarded by mutex
};

// Created on first use and never destroyed, so late readers during shutdown stay safe.
Override& APP_CONFIG_DIR_OVERRIDE() {
  static auto* value = new Override();
  return *value;
}

}  // namespace

std::optional<std::filesystem::path> get_app_config_dir_override() {
  auto& o = APP_CONFIG_DIR_OVERRIDE();
  std::shared_lock lock(o.mutex);
  return o.dir;
}

void set_app_config_dir_override(std::optional<std::filesystem::path> dir) {
  auto& o = APP_CONFIG_DIR_OVERRIDE();
  std::unique_lock lock(o.mutex);
  o.dir = std::move(dir);
}

}  // namespace vevodaz::app_store
