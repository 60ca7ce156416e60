// What the upstream sign-in managers (ChatGPT, xAI) share: the owner-only write of their store
// files, the form body and status text of their token requests, and their clock readings.
//
//   VZ_TRY_VOID(sign_in::write_owner_only(store_path, bytes, clock));   // 0600, renamed into place
//   request.body = sign_in::form_body({{"grant_type", "refresh_token"}, {"refresh_token", rt}});
//   fmt::format("HTTP {}", sign_in::status_text(404));                  // "HTTP 404 Not Found"
//
// Store files hold refresh tokens: they are never readable by anyone but the owner, not even for
// a moment, and a half-written file never replaces a whole one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/clock.h"

namespace vevodaz::proxy::providers::sign_in {

// Writes `bytes` to `path` whole: creates the parent directories, writes a new temporary file
// beside the target named "<file name>.tmp.<nanoseconds since the epoch>" (exclusive creation, mode
// 0600 from the start), renames it over the target and sets the target's mode to exactly 0600.
// On any failure the temporary file this call created is removed and the target keeps its old
// content; a file of the temporary name that this call did not create (someone else's) fails the
// write and is left alone. Errors: "无效的存储路径" (no parent directory), "无效的存储文件名" (no
// file name), else the system's text. Blocking file I/O.
[[nodiscard]] std::expected<void, std::string> write_owner_only(const std::filesystem::path& path,
                                                                std::string_view bytes, const Clock& clock);

// The temporary name `write_owner_only` uses at `now`.
std::filesystem::path temporary_path(const std::filesystem::path& path, const Clock& clock);

// An HTTP status as its code, a space and its standard reason phrase ("400 Bad Request"); a code
// without one shows "<unknown status code>".
std::string status_text(unsigned status);

// The text of a sign-in service's answer body, as an error message or a log line may hold it: the
// bytes decoded from the charset that `content_type` (the answer's first Content-Type value)
// declares, UTF-8 when it declares none or one this process cannot convert, every ill-formed
// sequence replaced by U+FFFD. Always valid UTF-8; never fails.
std::string body_text(std::string_view bytes, std::optional<std::string_view> content_type);

// An application/x-www-form-urlencoded body of the pairs, in the order given.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// UTC milliseconds since the Unix epoch.
std::int64_t unix_ms(const Clock& clock);

// `ms` as an RFC 3339 UTC date-time with nine fractional digits and "Z"
// ("2024-01-01T00:00:00.250000000Z"); `fallback_ms` when `ms` is outside years 0..9999.
std::string rfc3339_nanos_z(std::int64_t ms, std::int64_t fallback_ms);

}  // namespace vevodaz::proxy::providers::sign_in
