/*
 * Picks the short text of a failed request by its kind: some kinds have their own wording here, an
 * upstream error shows its status and trimmed body, and the rest fall back to their display text.
 */
#include "engine/proxy/error_mapper.h"

#include <fmt/format.h>

#include "engine/core/unicode_text.h"

namespace vevodaz::proxy {

std::string get_error_message(const ProxyError& error) {
  using Kind = ProxyError::Kind;
  switch (error.kind()) {
    case Kind::ForwardFailed: return fmt::format("转发失败: {}", error.text());
    case Kind::NoAvailableProvider: return "无可用 Provider";
    case Kind::AllProvidersCircuitOpen: return "所有供应商已熔断，无可用渠道";
    case Kind::NoProvidersConfigured: return "未配置供应商";
    case Kind::UpstreamError: {
      const auto& body = error.upstream_body();
      // An absent body and a blank one both become an empty view here, so they share the answer
      // below.
      const std::string_view trimmed = body ? trim_unicode_whitespace(*body) : std::string_view();
      if (trimmed.empty()) return "上游未返回错误内容";
      return fmt::format("上游错误 ({}): {}", error.upstream_status(), trimmed);
    }
    case Kind::MaxRetriesExceeded: return "所有 Provider 都失败，重试耗尽";
    case Kind::DatabaseError: return fmt::format("数据库错误: {}", error.text());
    case Kind::TransformError: return fmt::format("请求/响应转换错误: {}", error.text());
    case Kind::Timeout: return fmt::format("请求超时: {}", error.text());
    default: return error.to_string();
  }
}

}  // namespace vevodaz::proxy
