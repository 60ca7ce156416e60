/*
 * Builds the errors that carry a path and turns an AppError of any kind into its display text.
 * Paths become display strings at construction, so an error owns its text and needs no path later.
 * The text is then made on demand by visiting the variant, with nested I/O and JSON errors
 * rendering their own part.
 */
#include "engine/core/error.h"

#include <fmt/format.h>

#include "engine/formats/text/utf8.h"

namespace vevodaz {
// Takes the native bytes, since a POSIX file name need not be valid UTF-8. The result is for
// showing; after a replacement it no longer names the same file.
std::string path_display(const std::filesystem::path& path) { return formats::text::lossy_utf8(path.native()); }

AppError AppError::io(const std::filesystem::path& path, IoError error) {
  return Io{path_display(path), std::move(error)};
}

AppError AppError::json(const std::filesystem::path& path, formats::json::JsonError error) {
  return Json{path_display(path), std::move(error)};
}

AppError AppError::toml(const std::filesystem::path& path, TomlError error) {
  return Toml{path_display(path), std::move(error)};
}

std::string_view AppError::key() const {
  // The view outlives the error, provided the key had static storage as localized() demands.
  if (auto* l = as<Localized>()) return l->key;
  return {};
}

std::string AppError::to_string() const {
  // One overload per alternative and no catch-all: a new alternative without its own text here
  // does not compile.
  struct Display {
    std::string operator()(const Config& e) const { return fmt::format("配置错误: {}", e.text); }
    std::string operator()(const InvalidInput& e) const { return fmt::format("无效输入: {}", e.text); }
    std::string operator()(const Concurrency& e) const { return fmt::format("并发冲突: {}", e.text); }
    std::string operator()(const Io& e) const { return fmt::format("IO 错误: {}: {}", e.path, e.error.to_string()); }
    // No fixed prefix, so the context must be a complete phrase by itself.
    std::string operator()(const IoContext& e) const { return fmt::format("{}: {}", e.context, e.error.to_string()); }
    std::string operator()(const Json& e) const {
      return fmt::format("JSON 解析错误: {}: {}", e.path, e.error.to_string());
    }
    std::string operator()(const JsonSerialize& e) const {
      return fmt::format("JSON 序列化失败: {}", e.error.to_string());
    }
    std::string operator()(const Toml& e) const {
      return fmt::format("TOML 解析错误: {}: {}", e.path, e.error.message);
    }
    std::string operator()(const Lock& e) const { return fmt::format("锁获取失败: {}", e.text); }
    std::string operator()(const McpValidation& e) const { return fmt::format("MCP 校验失败: {}", e.text); }
    std::string operator()(const Message& e) const { return e.text; }
    std::string operator()(const Http& e) const { return fmt::format("HTTP {}: {}", e.status, e.message); }
    // The parentheses stay even when the English text is empty.
    std::string operator()(const Localized& e) const { return fmt::format("{} ({})", e.zh, e.en); }
    std::string operator()(const Database& e) const { return fmt::format("数据库错误: {}", e.text); }
    std::string operator()(const OmoConfigNotFound&) const { return "OMO 配置文件不存在"; }
    std::string operator()(const AllProvidersCircuitOpen&) const { return "所有供应商已熔断，无可用渠道"; }
    std::string operator()(const NoProvidersConfigured&) const { return "未配置供应商"; }
  };
  return std::visit(Display{}, value_);
}

}  // namespace vevodaz
