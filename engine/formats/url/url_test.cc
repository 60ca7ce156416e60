#include "engine/formats/url/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/url/parse.hpp>

namespace vevodaz::formats::url {
namespace {

// What a URL parses to: its serialisation, or the error.
std::string outcome(std::string_view input) {
  auto u = Url::parse(input);
  if (!u) return "error: " + std::string(describe(u.error()));
  return u->href();
}

// Where RFC 3986 (Boost.URL) and the URL standard part ways, case by case: Boost's reading is
// checked too, so the table shows why Boost alone cannot serve these links.
TEST(UrlTest, DiffersFromRfc3986WhereTheStandardDoes) {
  enum class Boost { kRefuses, kAccepts, kNoHost, kKeepsCaseAndPort, kRegName };
  struct Case {
    std::string input;
    std::string expected;
    Boost boost;
  };
  const std::vector<Case> cases = {
      {"  https://example.com/v1  ", "https://example.com/v1", Boost::kRefuses},
      {"https://example.com/a b", "https://example.com/a%20b", Boost::kRefuses},
      {"https://例え.jp/ü", "https://xn--r8jz45g.jp/%C3%BC", Boost::kRefuses},
      {"https://example.com/%zz?x=%zz", "https://example.com/%zz?x=%zz", Boost::kRefuses},
      {"http://", "error: empty host", Boost::kAccepts},
      {"http://example.com:99999/", "error: invalid port number", Boost::kAccepts},
      {"http:example.com", "http://example.com/", Boost::kNoHost},
      {"HTTPS://API.EXAMPLE.COM:443/", "https://api.example.com/", Boost::kKeepsCaseAndPort},
      {"http://0x7f.1/", "http://127.0.0.1/", Boost::kRegName},
      {"http://2130706433/", "http://127.0.0.1/", Boost::kRegName},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.input), c.expected) << c.input;
    auto b = boost::urls::parse_uri(c.input);
    switch (c.boost) {
      case Boost::kRefuses:
        EXPECT_TRUE(b.has_error()) << c.input;
        break;
      case Boost::kAccepts:
        EXPECT_TRUE(b.has_value()) << c.input;
        break;
      case Boost::kNoHost:
        ASSERT_TRUE(b.has_value()) << c.input;
        EXPECT_FALSE(b->has_authority()) << c.input;
        break;
      case Boost::kKeepsCaseAndPort:
        ASSERT_TRUE(b.has_value()) << c.input;
        EXPECT_EQ(b->encoded_host(), "API.EXAMPLE.COM");
        EXPECT_EQ(b->port(), "443");
        break;
      case Boost::kRegName:
        ASSERT_TRUE(b.has_value()) << c.input;
        EXPECT_EQ(b->host_type(), boost::urls::host_type::name) << c.input;
        break;
    }
  }
}

TEST(UrlTest, ParsesAndSerialisesByTheStandard) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Trimming and removal of tabs and line breaks.
      {"\t h\nttp://exa\rmple.com/ \n", "http://example.com/"},
      {"\x01http://example.com\x1F", "http://example.com/"},
      // Paths: dot segments in every spelling, "\" in special URLs, escapes.
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2e/b/%2E%2e/c/..", "http://example.com/a/"},
      {"http://example.com/../../x", "http://example.com/x"},
      {"http://example.com\\a\\b", "http://example.com/a/b"},
      {"http:\\\\example.com\\x", "http://example.com/x"},
      {"https:////example.com///x", "https://example.com///x"},
      {"http://example.com/{a}^`|\"<>", "http://example.com/%7Ba%7D%5E%60|%22%3C%3E"},
      // Query and fragment sets; the special query also escapes the apostrophe.
      {"https://example.com?q=a'b c\"#f g`", "https://example.com/?q=a%27b%20c%22#f%20g%60"},
      {"foo://h?q=a'b", "foo://h?q=a'b"},
      {"http://example.com/?%zz&x=\xC3\xA9", "http://example.com/?%zz&x=%C3%A9"},
      // Credentials.
      {"http://user:pa ss@example.com", "http://user:pa%20ss@example.com/"},
      {"http://@example.com", "http://example.com/"},
      {"http://a:b@c:d@e/", "http://a:b%40c%3Ad@e/"},
      {"http://user@/x", "error: empty host"},
      // Ports.
      {"http://example.com:/", "http://example.com/"},
      {"http://example.com:80/", "http://example.com/"},
      {"ws://example.com:80", "ws://example.com/"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"http://example.com:65535/", "http://example.com:65535/"},
      {"http://example.com:65536/", "error: invalid port number"},
      {"http://example.com:8a/", "error: invalid port number"},
      {"foo://h:21/", "foo://h:21/"},
      // Domains: escapes decoded, UTS #46 mapping, forbidden code points.
      {"http://ex%41mple.COM./", "http://example.com./"},
      {"http://\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3.com/", "http://abc.com/"},  // full-width letters
      {"http://stra\xC3\x9F" "e.de/", "http://xn--strae-oqa.de/"},              // non-transitional ß
      {"http://exa mple.com/", "error: invalid domain character"},
      {"http://a<b/", "error: invalid domain character"},
      {"http://%25/", "error: invalid domain character"},
      {"http://ex%00ample/", "error: invalid domain character"},
      {"http://\xEF\xBC\x8F" "x.com/", "error: invalid domain character"},      // full-width "/"
      {"http://a\xE2\x80\x8D" "b.com/", "error: invalid international domain name"},  // joiner out of context
      {"http://%FF.com/", "error: invalid international domain name"},
      // IPv4 in every number form.
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://0177.1/", "http://127.0.0.1/"},
      {"http://1.2.3/", "http://1.2.0.3/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://4294967296/", "error: invalid IPv4 address"},
      {"http://1.2.3.4.5/", "error: invalid IPv4 address"},
      {"http://256.1.1.1/", "error: invalid IPv4 address"},
      {"http://1.2.3.256/", "error: invalid IPv4 address"},
      {"http://a.b.c.09/", "error: invalid IPv4 address"},
      {"http://foo.0x/", "error: invalid IPv4 address"},
      {"http://99999999999999999999999/", "error: invalid IPv4 address"},
      {"http://1.2.3.4a/", "http://1.2.3.4a/"},  // not a number: a domain
      // IPv6.
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:FFFF:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[1:0:0:2:0:0:3:0]/", "http://[1::2:0:0:3:0]/"},
      {"http://[1:0::]/", "http://[1::]/"},
      {"http://[::1/", "error: invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "error: invalid IPv6 address"},
      {"http://[::1%25eth0]/", "error: invalid IPv6 address"},
      // Schemes that are not special keep an opaque host and may have an opaque path.
      {"FOO://Host/Path", "foo://Host/Path"},
      {"foo://", "foo://"},
      {"foo://ex ample/", "error: invalid domain character"},
      {"foo:/a/../b", "foo:/b"},
      {"mailto:Some One@example.com", "mailto:Some One@example.com"},
      {"a:b ?c", "a:b%20?c"},
      {"vevodaz://V1/import?x=1#frag", "vevodaz://V1/import?x=1#frag"},
      // File URLs.
      {"file:///C:/x/../../y", "file:///C:/y"},
      {"file://localhost/etc/hosts", "file:///etc/hosts"},
      {"file:c|/x", "file:///c:/x"},
      // Not absolute.
      {"", "error: relative URL without a base"},
      {"/relative", "error: relative URL without a base"},
      {"1http://x", "error: relative URL without a base"},
      {"example.com", "error: relative URL without a base"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.input), c.expected) << c.input;
    // A serialisation reads back as itself.
    if (!c.expected.starts_with("error: ")) {
      EXPECT_EQ(outcome(c.expected), c.expected) << c.input;
    }
  }
}

TEST(UrlTest, ComponentsOfAParsedUrl) {
  auto u = Url::parse("https://u:p@Example.com:8443/a/b?q#f");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "u");
  EXPECT_EQ(u->password(), "p");
  EXPECT_EQ(u->host_text(), "example.com");
  EXPECT_EQ(u->host()->kind, Host::Kind::kDomain);
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path(), "/a/b");
  EXPECT_EQ(u->query(), "q");
  EXPECT_EQ(u->fragment(), "f");

  auto opaque = Url::parse("vevodaz:import");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_FALSE(opaque->host().has_value());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(Url::parse("http://[::1]/")->host()->kind, Host::Kind::kIpv6);
  EXPECT_EQ(Url::parse("http://0x7f.1/")->host()->kind, Host::Kind::kIpv4);
  EXPECT_EQ(Url::parse("http://0x7f.1/")->host()->ipv4, 0x7F000001u);
}

TEST(UrlTest, SameOriginComparesSchemeHostAndDefaultedPort) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://a.example:443/x", "https://A.example/y?z", true},
      {"http://a.example", "https://a.example", false},
      {"https://a.example:8443", "https://a.example", false},
      {"https://a.example", "https://b.a.example", false},
      {"blob:https://a.example/id", "https://a.example/", true},
      {"blob:foo://a.example/id", "foo://a.example/", false},
      {"foo://a.example/", "foo://a.example/", false},  // opaque origins equal nothing
      {"file:///x", "file:///x", false},
  };
  for (const auto& c : cases) {
    auto a = Url::parse(c.a);
    auto b = Url::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(same_origin(*a, *b), c.same) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace vevodaz::formats::url
