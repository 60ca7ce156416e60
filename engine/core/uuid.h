// Random version-4 UUIDs.
//
//   std::string id = new_uuid_v4();   // "3f2b8c1e-9a4d-4f6b-8c2e-1d5a7b9c0e3f"
#pragma once

#include <string>

namespace vevodaz {

// 36 characters: lower-case hexadecimal in the 8-4-4-4-12 form, version 4, RFC 4122 variant,
// from the operating system's cryptographic random source. Never fails.
std::string new_uuid_v4();

}  // namespace vevodaz
