#include "engine/proxy/providers/markdown_link_context.h"

#include <gtest/gtest.h>

namespace vevodaz::proxy::providers::markdown_link_context {
namespace {

TEST(MarkdownLinkContext, HttpUrlScheme) {
  for (std::string_view url : {"http://a", "https://a/b.png", "HTTPS://A", "hTtP://", "https://"}) {
    EXPECT_TRUE(has_http_url_scheme(url)) << url;
  }
  for (std::string_view url : {"", "http:/a", " https://a", "ftp://a", "httpss://a", "data:image/png;base64,AA", "https"}) {
    EXPECT_FALSE(has_http_url_scheme(url)) << url;
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::markdown_link_context
