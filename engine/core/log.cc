#include "engine/core/log.h"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>

namespace vevodaz::log {
namespace {

struct Registry {
  std::mutex mutex;  // guards loggers
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
};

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
  logger->set_level(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void add_sink(spdlog::sink_ptr sink) { registry().fanout->add_sink(std::move(sink)); }

void remove_sink(const spdlog::sink_ptr& sink) { registry().fanout->remove_sink(sink); }

}  // namespace vevodaz::log
