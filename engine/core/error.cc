#include "engine/core/error.h"

#include <fmt/format.h>

namespace vevodaz {
namespace {

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD, like a lossy conversion.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Reject overlong forms, surrogates and code points past U+10FFFF.
      char32_t cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string path_display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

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
  if (auto* l = as<Localized>()) return l->key;
  return {};
}

std::string AppError::to_string() const {
  struct Display {
    std::string operator()(const Config& e) const { return fmt::format("配置错误: {}", e.text); }
    std::string operator()(const InvalidInput& e) const { return fmt::format("无效输入: {}", e.text); }
    std::string operator()(const Concurrency& e) const { return fmt::format("并发冲突: {}", e.text); }
    std::string operator()(const Io& e) const { return fmt::format("IO 错误: {}: {}", e.path, e.error.to_string()); }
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
    std::string operator()(const Localized& e) const { return fmt::format("{} ({})", e.zh, e.en); }
    std::string operator()(const Database& e) const { return fmt::format("数据库错误: {}", e.text); }
    std::string operator()(const OmoConfigNotFound&) const { return "OMO 配置文件不存在"; }
    std::string operator()(const AllProvidersCircuitOpen&) const { return "所有供应商已熔断，无可用渠道"; }
    std::string operator()(const NoProvidersConfigured&) const { return "未配置供应商"; }
  };
  return std::visit(Display{}, value_);
}

}  // namespace vevodaz
