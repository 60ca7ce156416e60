/*
 * Runs the scanner over small literal texts and compares its tables with expectations written
 * beside each text, then checks the url, label and suffix helpers on their own. The mask tests
 * keep text and expected mask in one row: marked() splits the row, the scan reads the bare text,
 * and shown() turns the resulting mask into characters, so both sides compare as strings. The link
 * test follows the order a caller needs: scan the text, derive the destination from the url, then
 * pass both with the tables of that same scan. The tests share no state.
 */
#include "engine/proxy/claude_responses/markdown_link_context.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vevodaz::proxy::providers::markdown_link_context {
namespace {

// A mask as text: "#" for a set byte, "." for a clear one.
std::string shown(const std::vector<std::uint8_t>& mask) {
  std::string out;
  // One character is written per byte, so a failed comparison prints a picture of the mask, and a
  // mask of the wrong length fails too.
  for (auto b : mask) out += b != 0 ? '#' : '.';
  return out;
}

// The mask that marks exactly the bytes of `text` between the given markers: a row writes its
// text with "{" and "}" around marked bytes, and the markers are removed before the scan.
struct Marked {
  std::string text;
  std::string mask;
};
Marked marked(std::string_view row) {
  Marked m;
  bool on = false;
  // The braces are consumed here and add to neither string, so text and mask stay equally long:
  // "a{b}" gives the text "ab" and the mask ".#". A row therefore cannot test a text that itself
  // holds braces.
  for (char c : row) {
    if (c == '{') {
      on = true;
    } else if (c == '}') {
      on = false;
    } else {
      m.text += c;
      m.mask += on ? '#' : '.';
    }
  }
  return m;
}

TEST(MarkdownLinkContext, HttpUrlScheme) {
  // The last url has nothing after its slashes and still passes, so a true result does not promise
  // a host.
  for (std::string_view url : {"http://a", "https://a/b.png", "HTTPS://A", "hTtP://", "https://"}) {
    EXPECT_TRUE(has_http_url_scheme(url)) << url;
  }
  for (std::string_view url : {"", "http:/a", " https://a", "ftp://a", "httpss://a", "data:image/png;base64,AA", "https"}) {
    EXPECT_FALSE(has_http_url_scheme(url)) << url;
  }
}

TEST(MarkdownLinkContext, CodeMask) {
  // The marks take in whole lines of a block: fence lines, list or quote prefixes and line ends.
  // In the first row the mask covers the newline after the closing fence and stops before "after".
  // An unclosed fence, as in the last row, is code up to the end of the text.
  const std::string_view rows[] = {
      // Fences: closed by a run at least as long; a shorter run does not close.
      "{```\ncode\n``\nmore\n````\n}after\n",
      // A backtick fence whose info holds a backtick opens nothing; a tilde fence may.
      "```a`b\nplain\n",
      "{~~~ a`b\ncode\n~~~\n}x",
      // A fence in a list item continues over lines indented by the item's width; a blank line ends it.
      "{- ```\n  in\n}\nout\n",
      "{- ```\n  in\n}x\n",
      // In a quote, the quote marker must continue.
      "{> ```\n> in\n}out\n",
      // Indented code after a blank line or first; not directly after a paragraph line.
      "{    code\n\n}para\n    not code\n",
      "p\n\n{    code\n\n    more\n}p\n",
      // Inline spans close on a run of the same length; an escaped opener opens nothing.
      "a {``b ` c``} d",
      "a \\`b{` `}c`",
      "{`a\nb`} c",
      "{``` unclosed\n}",
  };
  for (std::string_view row : rows) {
    const Marked m = marked(row);
    const auto context = scan_markdown_link_context(m.text);
    EXPECT_EQ(shown(context.code_mask), m.mask) << row;
  }
}

TEST(MarkdownLinkContext, OpenFenceAtEnd) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<char, std::size_t>> fence;
  };
  // In the second case four tildes open the fence and the later run of three does not close it, so
  // the expected length is 4, that of the opening run.
  const Case cases[] = {
      {"```\ncode", std::pair{'`', 3}},
      {"~~~~\ncode\n~~~\n", std::pair{'~', 4}},
      {"```\ncode\n```", std::nullopt},
      {"- ```\n  code", std::nullopt},  // inside a list item
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto context = scan_markdown_link_context(c.text);
    // An ASSERT, because the optional is dereferenced below. A mismatch ends the test here, so the
    // cases after it go unchecked in that run.
    ASSERT_EQ(context.open_fence_at_end.has_value(), c.fence.has_value()) << c.text;
    if (c.fence) {
      EXPECT_EQ(context.open_fence_at_end->character, c.fence->first) << c.text;
      EXPECT_EQ(context.open_fence_at_end->length, c.fence->second) << c.text;
    }
  }
}

TEST(MarkdownLinkContext, DefinitionsAndUses) {
  struct Case {
    std::string_view text;
    std::vector<std::string> definitions;  // label=destination
    std::vector<std::string> uses;         // label@start-end, "!" for an image
  };
  // In the long case the definition takes 19 bytes and a newline, so the second line starts at 20:
  // "[t][a]" is 20 to 26, "[a][]" 27 to 32, "[a]" 33 to 36, and the image counts from its "!" at
  // 37. The inline link and the escaped bracket give no use. The last case has none either: one
  // reference is in code, the other has no definition.
  const Case cases[] = {
      {"[A  b]: https://x.test/a \"t\"\n", {"a b=https://x.test/a"}, {}},
      {"[a]: <https://x.test/a b>\n", {"a=https://x.test/a b"}, {}},
      {"[a]: <>\n", {"a="}, {}},
      {"    [a]: https://x.test\n", {}, {}},
      {"```\n[a]: https://x.test\n```\n", {}, {}},
      {"[a]:\nhttps://x.test\n", {}, {}},
      {"[a]: https://x.test/(b\n", {}, {}},
      {"[]: https://x.test\n", {}, {}},
      {"[a]: https://x.test\n[t][a] [a][] [a] ![a] [t](https://y.test) \\[a]\n",
       {"a=https://x.test"},
       {"a@20-26", "a@27-32", "a@33-36", "a!@37-41"}},
      {"[a]: https://x.test\n`[a]` [b]\n", {"a=https://x.test"}, {}},
  };
  for (const auto& c : cases) {
    const auto context = scan_markdown_link_context(c.text);
    std::vector<std::string> definitions;
    for (const auto& d : context.definitions) definitions.push_back(d.label + "=" + d.destination);
    EXPECT_EQ(definitions, c.definitions) << c.text;
    std::vector<std::string> uses;
    for (const auto& u : context.uses) {
      uses.push_back(u.label + (u.is_image ? "!" : "") + "@" + std::to_string(u.start) + "-" + std::to_string(u.end));
    }
    EXPECT_EQ(uses, c.uses) << c.text;
  }
}

TEST(MarkdownLinkContext, LinkMask) {
  // Marked spans that touch, as in the definition row, merge into one run of "#": the mask shows
  // that the line and the use after it are both covered, not where one ends. In the row with
  // nested parentheses the inner pair belongs to the destination, so the mark ends at the outer
  // ")".
  const std::string_view rows[] = {
      "see {[a](https://x.test/a)} and {![i](https://x.test/i.png \"t\")}.",
      "{[a](<https://x.test/a b> 'title')} x",
      "{[a](https://x.test/(b)c)} x",
      "[a](https://x.test/a no close",
      "[a](https://x.test/<a>) x",
      "{<https://x.test/a>} <ftp://x.test> <https://x.test/a b> \\<https://x.test>",
      "{[a]: https://x.test\n}{[a]} x",
      "`[a](https://x.test)` x",
  };
  for (std::string_view row : rows) {
    const Marked m = marked(row);
    const auto context = scan_markdown_link_context(m.text);
    EXPECT_EQ(shown(context.link_mask), m.mask) << row;
  }
}

TEST(MarkdownLinkContext, BracketPairs) {
  const std::string text = "![a [b] \\[c\\] `[d]` e]";
  const auto context = scan_markdown_link_context(text);
  const auto& pairs = context.brackets;
  // The doubled backslashes are one byte each, so the text has 22 bytes, with the outer "[" at 1
  // and its "]" at 21. The inner pair at 4 and 6 does not disturb the outer one.
  EXPECT_EQ(pairs.close_of_open[1], text.size() - 1);
  EXPECT_TRUE(pairs.open_of_close[text.size() - 1].is_image);
  EXPECT_EQ(pairs.close_of_open[4], 6u);
  EXPECT_FALSE(pairs.open_of_close[6].is_image);
  EXPECT_EQ(pairs.close_of_open[9], MarkdownBracketPairs::kNone);   // escaped
  EXPECT_EQ(pairs.close_of_open[15], MarkdownBracketPairs::kNone);  // in code
  // A backslash inside code escapes nothing outside it.
  const auto after_code = scan_markdown_link_context("`\\`[a]");
  // The bytes are backtick, backslash, backtick, "[", "a", "]", which puts the pair at 3 and 5.
  EXPECT_EQ(after_code.brackets.close_of_open[3], 5u);
}

TEST(MarkdownLinkContext, ContainsLinkToUrl) {
  struct Case {
    std::string_view text;
    std::string_view url;
    bool linked;
  };
  // Some cases match through one form of the url only. "a%20b" in the text equals the derived
  // destination, not the url with its space; "w_(b)" equals the url, as the destination would be
  // "w_%28b%29". A bare space outside angle brackets breaks the link, so the first case is not
  // linked.
  const Case cases[] = {
      {"[a](https://x.test/a b)", "https://x.test/a b", false},
      {"[a](https://x.test/a%20b)", "https://x.test/a b", true},
      {"[a](https://x.test/a \"title\")", "https://x.test/a", true},
      {"[a](<https://x.test/a b>)", "https://x.test/a b", true},
      {"[a](<https://x.test/a>)", "https://x.test/a", true},
      {"[w](https://x.test/w_(b))", "https://x.test/w_(b)", true},
      {"![a](https://x.test/a)", "https://x.test/a", false},
      {"[a](https://x.test/a", "https://x.test/a", false},
      {"`[a](https://x.test/a)`", "https://x.test/a", false},
      {"[r]: https://x.test/a\n[r]", "https://x.test/a", true},
      {"[r]: https://x.test/a\n![r]", "https://x.test/a", false},
      {"[r]: https://x.test/a\n", "https://x.test/a", false},
      {"<https://x.test/a>", "https://x.test/a", true},
      {"\\<https://x.test/a>", "https://x.test/a", false},
      {"see https://x.test/a", "https://x.test/a", false},
  };
  for (const auto& c : cases) {
    const auto context = scan_markdown_link_context(c.text);
    const auto destination = markdown_link_destination(c.url);
    // Checked before the dereference below: a url without a usable destination could not be asked
    // about at all.
    ASSERT_TRUE(destination.has_value()) << c.url;
    EXPECT_EQ(contains_markdown_link_to_url_with_context(c.text, c.url, *destination, context.code_mask,
                                                         context.definitions, context.uses, context.brackets),
              c.linked)
        << c.text;
  }
}

TEST(MarkdownLinkContext, SmallHelpers) {
  // Trimming comes before escaping, so the outer spaces and the newline vanish while the inner
  // space becomes "%20".
  EXPECT_EQ(markdown_link_destination("  https://x.test/a b(c)<d>\\e \n"), "https://x.test/a%20b%28c%29%3Cd%3E%5Ce");
  // The scheme is matched in either case, but the url keeps its own letters.
  EXPECT_EQ(markdown_link_destination("HTTPS://X.TEST"), "HTTPS://X.TEST");
  EXPECT_EQ(markdown_link_destination("ftp://x.test"), std::nullopt);
  EXPECT_EQ(markdown_link_destination("https://x.test/\x01"), std::nullopt);
  // The literal is in two pieces because a hex escape takes in every hex digit after it, and "a"
  // is one.
  EXPECT_EQ(markdown_link_destination("https://x.test/\xC2\x85" "a"), std::nullopt);  // U+0085

  // The ideographic space U+3000 separates words like a tab or newline does, and the capital sharp
  // s becomes its single lower-case letter, not "ss".
  EXPECT_EQ(normalize_markdown_reference_label("  Foo \t\n BAR\u3000ẞ "), "foo bar ß");
  EXPECT_EQ(normalize_markdown_reference_label(" \n "), "");

  EXPECT_TRUE(is_valid_markdown_autolink_destination("https://x.test/a"));
  for (std::string_view bad : {"", "https://x.test/a b", "a<b", "a>b", "a\\b", "a\x7f"}) {
    EXPECT_FALSE(is_valid_markdown_autolink_destination(bad)) << bad;
  }

  struct Suffix {
    std::string_view text;
    std::optional<std::size_t> end;
  };
  // The end counts from the start of the suffix. In the fifth case the ")" is at 5, after the
  // title and a space, which gives 6. In the eighth, the quote at 4 is escaped and stays in the
  // title, the one at 5 ends it, and the ")" at 6 gives 7.
  const Suffix suffixes[] = {
      {"", std::nullopt},        {") x", 1},           {"x)", std::nullopt},  {"  ) x", 3},
      {" \"t\" ) x", 6},         {" 't')", 5},         {" (t))", 5},          {" \"t\\\"\")", 7},
      {" \"t\" x)", std::nullopt}, {" \"", std::nullopt}, {"   ", std::nullopt}, {" [t])", std::nullopt},
  };
  for (const auto& s : suffixes) EXPECT_EQ(markdown_link_suffix_end(s.text), s.end) << s.text;
}

}  // namespace
}  // namespace vevodaz::proxy::providers::markdown_link_context
