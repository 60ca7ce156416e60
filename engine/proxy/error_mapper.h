// The short error text of a failed request: what the request log stores and what the Codex
// error bodies carry.
//
//   logger.record_failure(get_error_message(error));   // "上游错误 (503): overloaded"
#pragma once

#include <string>

#include "engine/proxy/error.h"

namespace vevodaz::proxy {

// A short text per kind; kinds without one of their own give their display text. Four differ
// from the display texts on purpose ("转发失败: {}", "无可用 Provider", "请求/响应转换错误: {}",
// "请求超时: {}"); the upstream error gives "上游错误 ({status}): {body trimmed}", or
// "上游未返回错误内容" when the body is absent or blank.
std::string get_error_message(const ProxyError& error);

}  // namespace vevodaz::proxy
