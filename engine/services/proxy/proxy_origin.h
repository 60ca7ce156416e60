// The origin URL of the local proxy as proxy mode writes it into tools.
//
//   proxy_origin("0.0.0.0", 15721);   // "http://127.0.0.1:15721"
//   proxy_origin("::1", 15721);       // "http://[::1]:15721"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vevodaz::services::proxy {

// "http://{host}:{port}", with "http://[{host}]:{port}" for a host that holds ":" and does not
// start with "[". The wildcard hosts are not addresses a client can reach: exactly "0.0.0.0"
// becomes "127.0.0.1" and exactly "::" becomes "::1"; every other spelling stays as given. No
// path, no trailing slash.
std::string proxy_origin(std::string_view host, std::uint16_t port);

}  // namespace vevodaz::services::proxy
