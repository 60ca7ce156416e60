// How the proxy reads its client host setting, apart from the router so that the server's header
// does not bring in the router and the HTTP types.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vevodaz::proxy {

// Reads the proxy client host setting ("proxyClientHost", trimmed; none when unset).
using ClientHostSetting = std::function<std::optional<std::string>()>;

// The process-wide settings store's client host setting.
ClientHostSetting settings_client_host();

}  // namespace vevodaz::proxy
