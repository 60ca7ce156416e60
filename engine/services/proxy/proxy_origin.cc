#include "engine/services/proxy/proxy_origin.h"

#include <fmt/format.h>

namespace vevodaz::services::proxy {

std::string proxy_origin(std::string_view host, std::uint16_t port) {
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

}  // namespace vevodaz::services::proxy
