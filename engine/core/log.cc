#include "engine/core/log.h"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>

namespace vevodaz::log {
namespace {

struct Registry {
  std::mutex mutex;  // guards loggers and sinks
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
};

// With no sink a record goes nowhere: the loggers are then off, so that no call formats its
// message (or computes the digests its debug lines carry) only to have it dropped. Read under the
// registry's lock, which every change of the sinks holds.
spdlog::level::level_enum level_for(Registry& r) {
  return r.fanout->sinks().empty() ? spdlog::level::off : spdlog::level::trace;
}

void set_levels(Registry& r) {
  for (auto& [name, logger] : r.loggers) logger->set_level(level_for(r));
}

Registry& registry() {
  // Never destroyed: loggers may be used from threads that outlive static destruction.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.fanout);
  logger->set_level(level_for(r));
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void add_sink(spdlog::sink_ptr sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.fanout->add_sink(std::move(sink));
  set_levels(r);
}

void remove_sink(const spdlog::sink_ptr& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.fanout->remove_sink(sink);
  set_levels(r);
}

}  // namespace vevodaz::log
