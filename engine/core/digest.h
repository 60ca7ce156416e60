// Digests of bytes.
//
//   std::string name = sha256_hex(path.native());   // 64 lower-case hexadecimal characters
#pragma once

#include <string>
#include <string_view>

namespace vevodaz {

// The SHA-256 of `bytes` in lower-case hexadecimal, 64 characters; empty only when OpenSSL cannot
// allocate its context. Never throws on its own account.
std::string sha256_hex(std::string_view bytes);

}  // namespace vevodaz
