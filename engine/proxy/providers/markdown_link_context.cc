#include "engine/proxy/providers/markdown_link_context.h"

#include "engine/proxy/http_message.h"

namespace vevodaz::proxy::providers::markdown_link_context {
namespace {

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool has_http_url_scheme(std::string_view text) {
  return starts_with_ascii_ci(text, "http://") || starts_with_ascii_ci(text, "https://");
}

}  // namespace vevodaz::proxy::providers::markdown_link_context
