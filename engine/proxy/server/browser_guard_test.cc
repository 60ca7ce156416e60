#include "engine/proxy/server/browser_guard.h"

#include <gtest/gtest.h>

namespace vevodaz::proxy {
namespace {

HeaderMap headers(std::initializer_list<std::pair<const char*, const char*>> list) {
  HeaderMap h;
  for (const auto& [name, value] : list) h.append(name, value);
  return h;
}

struct Case {
  const char* name;
  const char* path;
  HeaderMap headers;
  const char* listen;
  std::optional<std::string> client_host;
  std::optional<std::string_view> reason;
};

TEST(BrowserGuard, OriginAndHostRules) {
  const auto web = std::optional<std::string_view>(kRejectWebPages);
  const auto host = std::optional<std::string_view>(kRejectHost);
  const std::optional<std::string_view> pass;
  const Case cases[] = {
      {"Origin null", "/v1/messages", headers({{"origin", "null"}}), "127.0.0.1", {}, web},
      {"empty Origin", "/v1/messages", headers({{"Origin", ""}}), "127.0.0.1", {}, web},
      {"Origin on a path outside the table", "/nowhere", headers({{"origin", "https://evil.example"}}), "127.0.0.1",
       {}, web},
      {"Origin on a wildcard listener", "/v1/messages", headers({{"origin", "x"}}), "0.0.0.0", {}, web},
      {"Claude Desktop paths may carry an Origin", "/claude-desktop/v1/messages",
       headers({{"origin", "x"}, {"host", "127.0.0.1:15721"}}), "127.0.0.1", {}, pass},
      {"exactly /claude-desktop is not exempt", "/claude-desktop", headers({{"origin", "x"}}), "127.0.0.1", {}, web},
      {"Claude Desktop still gets the Host rule", "/claude-desktop/v1/models",
       headers({{"origin", "x"}, {"host", "evil.example"}}), "127.0.0.1", {}, host},
      {"listen address with port", "/v1/messages", headers({{"host", "127.0.0.1:15721"}}), "127.0.0.1", {}, pass},
      {"IPv6 loopback in brackets", "/v1/messages", headers({{"host", "[::1]:15721"}}), "127.0.0.1", {}, pass},
      {"localhost in upper case with a trailing dot", "/v1/messages", headers({{"host", "LOCALHOST.:15721"}}),
       "127.0.0.1", {}, pass},
      {"a .localhost name", "/v1/messages", headers({{"host", "api.localhost"}}), "127.0.0.1", {}, pass},
      {"a .local name", "/v1/messages", headers({{"host", "mymac.local:8080"}}), "127.0.0.1", {}, pass},
      {"a .internal name", "/v1/messages", headers({{"host", "host.docker.internal"}}), "127.0.0.1", {}, pass},
      {"a private IPv4 literal", "/v1/messages", headers({{"host", "192.168.1.20:15721"}}), "127.0.0.1", {}, pass},
      {"a foreign name", "/v1/messages", headers({{"host", "evil.example"}}), "127.0.0.1", {}, host},
      {"a foreign name with a port", "/v1/messages", headers({{"host", "evil.example:15721"}}), "127.0.0.1", {}, host},
      {"a name merely starting with localhost", "/v1/messages", headers({{"host", "localhost.evil.example"}}),
       "127.0.0.1", {}, host},
      {"no Host header", "/v1/messages", headers({}), "127.0.0.1", {}, pass},
      {"empty Host", "/v1/messages", headers({{"host", ""}}), "127.0.0.1", {}, host},
      {"Host of dots", "/v1/messages", headers({{"host", "..."}}), "127.0.0.1", {}, host},
      {"Host with a control byte", "/v1/messages", headers({{"host", "127.0.0.1\x01"}}), "127.0.0.1", {}, host},
      {"Host with a non-ASCII byte", "/v1/messages", headers({{"host", "b\xC3\xBC" "cher.local"}}), "127.0.0.1", {}, host},
      {"Host that is no authority", "/v1/messages", headers({{"host", "a b"}}), "127.0.0.1", {}, host},
      {"Host with a bad port", "/v1/messages", headers({{"host", "localhost:http"}}), "127.0.0.1", {}, host},
      {"the client host setting", "/v1/messages", headers({{"host", "mymac.lan:15721"}}), "127.0.0.1",
       std::string("  MyMac.lan. "), pass},
      {"client host in brackets", "/v1/messages", headers({{"host", "studio"}}), "127.0.0.1", std::string("[studio]"),
       pass},
      // The client host setting lets that one name through, not every name.
      {"a foreign name beside a client host", "/v1/messages", headers({{"host", "evil.example"}}), "127.0.0.1",
       std::string("mymac.lan"), host},
      {"a name that only starts with the client host", "/v1/messages", headers({{"host", "mymac.lan.evil.example"}}),
       "127.0.0.1", std::string("mymac.lan"), host},
      {"a name that only ends with the client host", "/v1/messages", headers({{"host", "evil-mymac.lan:15721"}}),
       "127.0.0.1", std::string("mymac.lan"), host},
      {"an empty client host", "/v1/messages", headers({{"host", "evil.example"}}), "127.0.0.1", std::string(" "),
       host},
      {"any Host on a wildcard listener", "/v1/messages", headers({{"host", "evil.example"}}), "0.0.0.0", {}, pass},
      {"any Host on a LAN listener", "/v1/messages", headers({{"host", "evil.example"}}), "192.168.1.2", {}, pass},
      {"[::1] counts as loopback", "/v1/messages", headers({{"host", "evil.example"}}), "[::1]", {}, host},
      {"localhost in mixed case with spaces", "/v1/messages", headers({{"host", "evil.example"}}), " LocalHost ", {},
       host},
      {"IPv4-mapped loopback", "/v1/messages", headers({{"host", "evil.example"}}), "::ffff:127.0.0.1", {}, host},
      {"another 127 address", "/v1/messages", headers({{"host", "evil.example"}}), "127.0.0.2", {}, host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_request(c.path, c.headers, c.listen, c.client_host), c.reason);
  }
}

TEST(BrowserGuard, RejectionBody) {
  HttpResponse r = rejection_response(kRejectHost);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"error":{"type":"forbidden","message":"Vevodaz local proxy: unexpected Host header"}})");
}

}  // namespace
}  // namespace vevodaz::proxy
