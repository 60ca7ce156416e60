// Engine logging: one spdlog logger per target (the module path, e.g. "config", "sync_utils").
//
//   log::get("config")->warn("无法获取用户主目录，回退到当前目录");
//
// Every logger writes to one shared fan-out sink that holds no sinks by default: the desktop
// registers none, so records go nowhere unless a caller (a test, a debug build) adds a sink.
// Never log a request body, a key or a token: sizes, digests and redacted URLs only.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace vevodaz::log {

// The logger of `target`, created on first use. Thread-safe; the pointer stays valid for the
// process lifetime.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Adds or removes a sink that receives every engine record. Thread-safe.
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

}  // namespace vevodaz::log
