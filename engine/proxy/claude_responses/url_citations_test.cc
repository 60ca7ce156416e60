#include "engine/proxy/claude_responses/url_citations.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/claude_responses/markdown_link_context.h"

namespace vevodaz::proxy::providers::url_citations {
namespace {

std::string render(std::string_view text, std::string_view annotations) {
  auto parsed = formats::json::parse(annotations);
  EXPECT_TRUE(parsed.has_value()) << annotations;
  const auto& array = parsed->as_array();
  return text_with_url_citations(text, std::span<const boost::json::value>(array.data(), array.size()));
}

// A url_citation over characters [s, e).
std::string cite(std::string_view url, int s, int e, std::string_view title = "T") {
  return std::string(R"({"type":"url_citation","url":")") + std::string(url) + R"(","title":")" + std::string(title) +
         R"(","start_index":)" + std::to_string(s) + R"(,"end_index":)" + std::to_string(e) + "}";
}

TEST(UrlCitations, Renders) {
  const std::string a = "https://a.test/x y";
  const std::string b = "https://b.test/";
  struct Case {
    std::string text;
    std::string annotations;
    std::string expected;
  };
  const Case cases[] = {
      // Nothing to render: the text comes back byte for byte.
      {"Rust is fast.", "[]", "Rust is fast."},
      {"Rust is fast.", R"([{"type":"file_citation","url":"https://a.test"},{"type":"url_citation","url":7}])",
       "Rust is fast."},
      {"Rust is fast.", "[" + cite("ftp://a.test", 8, 12) + "," + cite("javascript:alert(1)", 8, 12) + "]",
       "Rust is fast."},
      // A word becomes a link; a blank in the url is written %20.
      {"Rust is fast.", "[" + cite(a, 8, 12) + "]", "Rust is [fast](https://a.test/x%20y)."},
      {"Rust is fast.", "[" + cite("HTTPS://B.TEST", 8, 12) + "]", "Rust is [fast](HTTPS://B.TEST)."},
      // Label escapes.
      {"C++ & Rust", "[" + cite(b, 0, 10) + "]", "[C\\+\\+ &amp; Rust](https://b.test/)"},
      // The same url twice: linked once, not listed.
      {"one two", "[" + cite(b, 4, 7) + "," + cite(b, 0, 3) + "]", "[one](https://b.test/) two"},
      // Two urls on one range: the first links, the second is a source.
      {"one two", "[" + cite(b, 0, 3) + "," + cite("https://c.test", 0, 3, "C") + "]",
       "[one](https://b.test/) two\n\nSources: [C](https://c.test)"},
      // Overlap: the earlier start wins; at the same start the shorter.
      {"one two", "[" + cite("https://c.test", 2, 7, "C") + "," + cite(b, 0, 3) + "]",
       "[one](https://b.test/) two\n\nSources: [C](https://c.test)"},
      {"one two", "[" + cite("https://c.test", 0, 7, "C") + "," + cite(b, 0, 3) + "]",
       "[one](https://b.test/) two\n\nSources: [C](https://c.test)"},
      // Unplaceable: no index, a line break in the range, code; blank title gives the url as label.
      {"one\ntwo", R"([{"type":"url_citation","url":"https://b.test/","title":"B"}])",
       "one\ntwo\n\nSources: [B](https://b.test/)"},
      {"one\ntwo", "[" + cite(b, 0, 7, "  ") + "]", "one\ntwo\n\nSources: [https\\:\\/\\/b\\.test\\/](https://b.test/)"},
      {"one\ttwo", "[" + cite(b, 0, 7, "B") + "]", "one\ttwo\n\nSources: [B](https://b.test/)"},
      {"a `code` b", "[" + cite(b, 3, 7, "B") + "]", "a `code` b\n\nSources: [B](https://b.test/)"},
      {"  x", "[" + cite(b, 0, 2, "B") + "]", "  x\n\nSources: [B](https://b.test/)"},
      {"abc", "[" + cite(b, 2, 2, "B") + "]", "abc\n\nSources: [B](https://b.test/)"},
      // An index equal to the length is a valid end; one past it is not.
      {"abc", "[" + cite(b, 1, 3) + "]", "a[bc](https://b.test/)"},
      {"abc", "[" + cite(b, 1, 4, "B") + "]", "abc\n\nSources: [B](https://b.test/)"},
      // Character indexes, not bytes.
      {"日本 語", "[" + cite(b, 3, 4) + "]", "日本 [語](https://b.test/)"},
      // Already linked: no new link, no source.
      {"see [here](https://b.test/) now", "[" + cite(b, 11, 14) + "]", "see [here](https://b.test/) now"},
      {"see <https://b.test/> now", "[" + cite(b, 0, 3) + "]", "see <https://b.test/> now"},
      {"[r] now\n\n[r]: https://b.test/", "[" + cite(b, 4, 7) + "]", "[r] now\n\n[r]: https://b.test/"},
      // An image of the url does not count as a link.
      {"![i](https://b.test/) now", "[" + cite(b, 22, 25) + "]", "![i](https://b.test/) [now](https://b.test/)"},
      // Inside a link to another url: a source; inside a link to the same url: unchanged.
      {"see [here](https://c.test) now", "[" + cite(b, 5, 9, "B") + "]",
       "see [here](https://c.test) now\n\nSources: [B](https://b.test/)"},
      {"see [here](https://b.test/) now", "[" + cite(b, 5, 9) + "]", "see [here](https://b.test/) now"},
      // An open fence is closed before the sources line.
      {"```\ncode", "[" + cite(b, 0, 2, "t") + "]", "```\ncode\n```\n\nSources: [t](https://b.test/)"},
      {"", "[" + cite(b, 0, 2, "t") + "]", "Sources: [t](https://b.test/)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.text, c.annotations), c.expected) << c.text << " / " << c.annotations;
  }
}

// Rendered links never change a byte inside code or inside an existing link.
TEST(UrlCitations, NeverTouchesCodeOrLinks) {
  const std::string text = "a `b c` [d](https://x.test) e\n```\nf g\n```\nh <https://y.test> i";
  std::string annotations = "[";
  int n = 0;
  for (int s = 0; s < 60; ++s) {
    for (int e = s + 1; e < s + 4; ++e) {
      if (n++ > 0) annotations += ",";
      annotations += cite("https://z.test/" + std::to_string(n), s, e);
    }
  }
  annotations += "]";
  const std::string out = render(text, annotations);
  const auto context = markdown_link_context::scan_markdown_link_context(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (context.code_mask[i] == 0 && context.link_mask[i] == 0) continue;
    // Each protected byte survives in its run of protected bytes.
    std::size_t j = i;
    while (j < text.size() && (context.code_mask[j] != 0 || context.link_mask[j] != 0)) ++j;
    EXPECT_NE(out.find(text.substr(i, j - i)), std::string::npos) << text.substr(i, j - i);
    i = j;
  }
}

TEST(UrlCitations, LabelAndIndexHelpers) {
  EXPECT_EQ(markdown_link_label("a+b & <c>\td\x01 [e]_ü"), "a\\+b &amp; &lt;c&gt; d\xEF\xBF\xBD \\[e\\]\\_ü");
  EXPECT_EQ(markdown_link_label("a\u3000b\u0085c"), "a b c");
  EXPECT_EQ(char_index_to_byte_offset("aé日b", 0), 0u);
  EXPECT_EQ(char_index_to_byte_offset("aé日b", 2), 3u);
  EXPECT_EQ(char_index_to_byte_offset("aé日b", 4), 7u);
  EXPECT_EQ(char_index_to_byte_offset("aé日b", 5), std::nullopt);
}

}  // namespace
}  // namespace vevodaz::proxy::providers::url_citations
