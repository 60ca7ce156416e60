// Reading Codex's files: config.toml as text (checked as TOML), auth.json as JSON, and any Codex
// file under the size limit.
//
//   VZ_TRY(std::string text, codex_config::read_and_validate_codex_config_text());   // "" when absent
//   VZ_TRY(boost::json::value live, codex_config::read_codex_live_settings());      // {"auth","config"}
//   VZ_TRY(std::string catalog, codex_config::read_limited_string(path));           // <= 32 MiB
//
// Paths come from codex_config.h on every call. Nothing here writes or caches; blocking file
// reads, callable from any thread (never an io thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::codex_config {

// The largest file read_limited_string reads: 32 MiB (a file of exactly this size is read).
inline constexpr std::uint64_t kMaxReadBytes = 33554432;

// The whole file as UTF-8 text. The length is taken from the file's metadata before anything is
// read, and a file longer than kMaxReadBytes is refused with the configuration error
// "文件 {} 超过大小上限 {} 字节" (path, 33554432). Metadata and read failures (invalid UTF-8
// included) are I/O errors naming the path.
[[nodiscard]] Result<std::string> read_limited_string(const std::filesystem::path& path);
// The refusal of a file longer than kMaxReadBytes: Config "文件 {} 超过大小上限 {} 字节".
AppError too_large(const std::filesystem::path& path);
// <codex dir>/config.toml as UTF-8 text; "" when the file does not exist. A read failure is an
// I/O error naming the path.
[[nodiscard]] Result<std::string> read_codex_config_text();
// A text blank after trimming passes; any other text must parse as TOML, else the TOML error
// naming "config.toml" with the parser's message ("TOML 解析错误: config.toml: ...").
[[nodiscard]] Result<void> validate_config_toml(std::string_view text);
// read_codex_config_text, then validate_config_toml; the text comes back unchanged.
[[nodiscard]] Result<std::string> read_and_validate_codex_config_text();
// The live Codex configuration as a provider's settings object: {"auth": auth.json parsed ({}
// when absent), "config": the validated config.toml text ("" when absent)}. auth.json read and
// parse failures are the JSON file reader's errors; with neither file present the localized
// error "codex.live.missing" ("Codex 配置文件不存在" / "Codex configuration is missing").
[[nodiscard]] Result<boost::json::value> read_codex_live_settings();

}  // namespace vevodaz::codex_config
