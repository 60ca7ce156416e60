#include "engine/proxy/forwarder/proxy_port.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "engine/core/log.h"

namespace vevodaz::proxy::http_client {
namespace {

struct PortSlot {
  std::shared_mutex mutex;
  std::optional<std::uint16_t> port;  // guarded by mutex; empty until the first bind
};

PortSlot& slot() {
  static PortSlot s;
  return s;
}

}  // namespace

void set_proxy_port(std::uint16_t port) {
  bool first = false;
  {
    std::unique_lock lock(slot().mutex);
    first = !slot().port.has_value();
    slot().port = port;
  }
  auto logger = log::get("proxy::http_client");
  if (first) {
    logger->debug("[GlobalProxy] Initialized Vevodaz proxy port to {}", port);
  } else {
    logger->debug("[GlobalProxy] Updated Vevodaz proxy port to {}", port);
  }
}

std::uint16_t proxy_port() {
  std::shared_lock lock(slot().mutex);
  return slot().port.value_or(kDefaultProxyPort);
}

}  // namespace vevodaz::proxy::http_client
