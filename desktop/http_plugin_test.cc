/*
 * Runs HttpPlugin against small local servers whose handlers are lambdas, and checks what the page
 * gets back as well as what reached the servers. A request goes through fetch, then send, then
 * repeated read_body calls; round_trip does all three, while the tests of limits and lifetime call
 * the steps themselves to stop in between. The fixture shares two servers and one plugin, and its
 * URL check lets only paths under "/ok/" through. Tests that could deadlock wait with a cap and
 * release whatever is blocked before they fail, so that a fault ends in a message and not in a
 * hang.
 */
#include "desktop/http_plugin.h"

#include <chrono>
#include <future>
#include <thread>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/access_list.h"
#include "desktop/app_config.h"
#include "testing/fake_http_server.h"

namespace vevodaz::desktop {
namespace {

namespace json = boost::json;
using vevodaz::testing::FakeHttpServer;

// The answer of the send, or the error of fetch or send, with the collected body. The body stays
// empty when either step failed.
struct Sent {
  HttpPlugin::Answer answer;
  std::string body;
};

// Fetch, send, and read the whole body as the page does.
Sent round_trip(HttpPlugin& http, args::ClientConfig cfg) {
  // A refused fetch is returned in the same shape as a failed send, so callers look at one error
  // field for both.
  auto rid = http.fetch(std::move(cfg));
  if (!rid) return {std::unexpected(rid.error()), ""};
  std::promise<HttpPlugin::Answer> p;
  // send answers through a callback, usually on a pool thread; the promise turns that into a
  // blocking wait for the caller.
  http.send(*rid, [&p](HttpPlugin::Answer a) { p.set_value(std::move(a)); });
  Sent out{p.get_future().get(), ""};
  if (!out.answer) return out;
  // The answer carries a new id for the response body. It is this one that read_body takes, not
  // the id returned by fetch.
  auto response = out.answer->at("rid").to_number<std::uint32_t>();
  for (;;) {
    auto chunk = http.read_body(response);
    EXPECT_TRUE(chunk);
    if (!chunk) break;
    // The last element is a flag and not part of the body. For "hello" the bytes come as
    // [104,101,108,108,111,0], which adds five characters, and a later [1] ends the loop. The copy
    // below therefore stops one short of the array's size.
    auto& a = chunk->as_array();
    if (a.back().to_number<int>() == 1) break;
    for (std::size_t i = 0; i + 1 < a.size(); ++i) out.body.push_back(static_cast<char>(a[i].to_number<int>()));
  }
  return out;
}

args::ClientConfig get(std::string url) { return {"GET", std::move(url), {}, std::nullopt, {}, {}}; }

// Two servers are needed because a redirect between them has to count as leaving the first one.
// Each test gets fresh servers, so the request logs start empty and can be compared by exact
// count.
class HttpPluginTest : public ::testing::Test {
 protected:
  // The page may reach "/ok/" on either server, nothing else.
  HttpPluginTest()
      : other_([](const FakeHttpServer::Request&) { return FakeHttpServer::Response{200, {}, "other"}; }),
        server_([this](const FakeHttpServer::Request& r) { return answer(r); }),
        http_(2, [this](std::string_view url) {
          // The slash after "ok" belongs to the prefix, and both servers are accepted. A redirect
          // to the other server thus passes the check, and the credentials test can see what
          // arrives there.
          return url.starts_with(server_.base_url() + "/ok/") || url.starts_with(other_.base_url() + "/ok/");
        }) {}

  // The paths under "/ok/" that redirect cover a relative target, an endless loop, an absolute
  // target outside the scope, a target with dot segments, a 303 and a move to the other server.
  // "/secret" has no entry and would get the 404, but the tests expect that it is never asked for.
  FakeHttpServer::Response answer(const FakeHttpServer::Request& r) {
    if (r.target == "/ok/hello") return {200, {{"X-Thing", "1"}}, "hello"};
    if (r.target == "/ok/big") return {200, {}, std::string(150000, 'b')};
    if (r.target == "/ok/hop") return {302, {{"Location", "/ok/hello"}}, ""};
    if (r.target == "/ok/loop") return {302, {{"Location", "/ok/loop"}}, ""};
    if (r.target == "/ok/away") return {302, {{"Location", server_.base_url() + "/secret"}}, ""};
    // As raw text this target begins with "/ok/" and would pass the prefix check. It is refused
    // only if the plugin resolves the dots to "/secret" before it checks the hop.
    if (r.target == "/ok/dots") return {302, {{"Location", "/ok/../secret"}}, ""};
    if (r.target == "/ok/see-other") return {303, {{"Location", "/ok/hello"}}, ""};
    if (r.target == "/ok/elsewhere") return {307, {{"Location", other_.base_url() + "/ok/x"}}, ""};
    return {404, {}, "no"};
  }

  // The order matters. Members are destroyed from the last to the first, so the plugin goes before
  // the servers its URL check reads, and server_ goes before other_, whose address its handler
  // uses.
  FakeHttpServer other_;
  FakeHttpServer server_;
  HttpPlugin http_;
};

TEST_F(HttpPluginTest, AnswersStatusHeadersAndBodyInChunks) {
  auto s = round_trip(http_, get(server_.base_url() + "/ok/hello"));
  ASSERT_TRUE(s.answer) << s.answer.error();
  EXPECT_EQ(s.answer->at("status"), 200);
  EXPECT_EQ(s.answer->at("statusText"), "OK");
  EXPECT_EQ(s.answer->at("url").as_string(), server_.base_url() + "/ok/hello");
  // The server sent "X-Thing", so this also fixes that names reach the page in lower case, as
  // [name, value] pairs. Searching the serialized text leaves room for other headers in any order.
  EXPECT_NE(json::serialize(s.answer->at("headers")).find(R"(["x-thing","1"])"), std::string::npos);
  EXPECT_EQ(s.body, "hello");

  // Comparing the whole 150000 bytes catches a lost, repeated or misplaced piece without fixing
  // how large a chunk is.
  auto big = round_trip(http_, get(server_.base_url() + "/ok/big"));
  ASSERT_TRUE(big.answer);
  EXPECT_EQ(big.body, std::string(150000, 'b'));
}

// The error text names the hop that was refused, not the URL the page asked for: "/ok/away" fails
// with the address of "/secret". On success, "url" is the last hop, so "/ok/hop" reports
// "/ok/hello".
TEST_F(HttpPluginTest, EveryRedirectHopIsChecked) {
  struct Case {
    std::string path;
    std::string error;  // "" when the request succeeds
    std::string final_path;
  } cases[] = {
      {"/ok/hop", "", "/ok/hello"},
      {"/ok/away", "url not allowed on the configured scope: " + server_.base_url() + "/secret", ""},
      {"/ok/dots", "url not allowed on the configured scope: " + server_.base_url() + "/secret", ""},
      {"/ok/loop", "error following redirect for url (" + server_.base_url() + "/ok/loop): too many redirects", ""},
  };
  for (const auto& c : cases) {
    auto s = round_trip(http_, get(server_.base_url() + c.path));
    if (c.error.empty()) {
      ASSERT_TRUE(s.answer) << c.path << ": " << s.answer.error();
      EXPECT_EQ(s.answer->at("url").as_string(), server_.base_url() + c.final_path);
    } else {
      ASSERT_FALSE(s.answer) << c.path;
      EXPECT_EQ(s.answer.error(), c.error);
    }
  }
  // A right error text alone would not show that the check came first. The server's log proves
  // that the refused hop was never requested.
  for (const auto& r : server_.requests()) EXPECT_NE(r.target, "/secret");
}

TEST_F(HttpPluginTest, SeeOtherTurnsAPostIntoAGetWithoutBody) {
  args::ClientConfig cfg{"POST", server_.base_url() + "/ok/see-other", {{"content-type", "text/plain"}}, "data", {}, {}};
  auto s = round_trip(http_, cfg);
  ASSERT_TRUE(s.answer);
  auto reqs = server_.requests();
  // Exactly two requests: the POST to "/ok/see-other" and the GET to "/ok/hello". This is an
  // ASSERT because the lines below index both entries.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "data");
  EXPECT_EQ(reqs[0].header("content-type"), "text/plain");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  // The content type described the dropped body, so it has to go along with it.
  EXPECT_FALSE(reqs[1].header("content-type"));
}

// A bodiless POST (the sign-out) must still say how long its body is, as a browser's fetch does.
TEST_F(HttpPluginTest, APostOrPutWithoutABodySaysContentLengthZero) {
  // An absent body and an empty one must look the same for POST: both send a length of 0. GET and
  // DELETE without a body send no Content-Length at all, which is why the expected length is
  // optional.
  struct Case {
    std::string method;
    std::optional<std::string> data;
    std::optional<std::string> length;  // the Content-Length the server sees
  } cases[] = {
      {"POST", std::nullopt, "0"},  {"PUT", std::nullopt, "0"},      {"POST", "", "0"},
      {"POST", "abc", "3"},         {"GET", std::nullopt, std::nullopt}, {"DELETE", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    args::ClientConfig cfg{c.method, server_.base_url() + "/ok/hello", {{"Authorization", "Bearer t"}}, c.data, {}, {}};
    auto s = round_trip(http_, cfg);
    ASSERT_TRUE(s.answer) << c.method << ": " << s.answer.error();
    // The log grows over the cases, because the server is shared by the whole loop. The entry for
    // the current case is the last one.
    auto reqs = server_.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, c.method);
    EXPECT_EQ(reqs.back().header("content-length"), c.length) << c.method << " " << c.data.value_or("(none)");
    EXPECT_EQ(reqs.back().body, c.data.value_or(""));
    // The transfer library's own form type is never added.
    EXPECT_FALSE(reqs.back().header("content-type")) << c.method;
  }
}

TEST_F(HttpPluginTest, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  args::ClientConfig cfg = get(server_.base_url() + "/ok/elsewhere");
  // The harmless third header shows that the redirect drops the credentials only, and does not
  // simply start again with no headers.
  cfg.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "a=b"}, {"X-Keep", "1"}};
  auto s = round_trip(http_, cfg);
  ASSERT_TRUE(s.answer);
  EXPECT_EQ(s.body, "other");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("authorization"), "Bearer secret");
  ASSERT_EQ(other_.requests().size(), 1u);
  EXPECT_FALSE(other_.requests()[0].header("authorization"));
  EXPECT_FALSE(other_.requests()[0].header("cookie"));
  EXPECT_EQ(other_.requests()[0].header("x-keep"), "1");
}

// These are refused by fetch itself, so no id exists that could be sent. The last two URLs are
// within the scope: one fails on a line break inside a header value, which would otherwise start a
// header of its own, the other on a space in the method.
TEST_F(HttpPluginTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    args::ClientConfig cfg;
    std::string error;
  } cases[] = {
      {get(server_.base_url() + "/secret"), "url not allowed on the configured scope: " + server_.base_url() + "/secret"},
      {get("file:///etc/passwd"), "url not allowed on the configured scope: file:///etc/passwd"},
      {{"GET", server_.base_url() + "/ok/hello", {{"x", "a\r\nInjected: 1"}}, std::nullopt, {}, {}},
       "failed to parse header value"},
      {{"GE T", server_.base_url() + "/ok/hello", {}, std::nullopt, {}, {}}, "invalid HTTP method"},
  };
  for (const auto& c : cases) {
    auto rid = http_.fetch(c.cfg);
    ASSERT_FALSE(rid) << c.cfg.url;
    EXPECT_EQ(rid.error(), c.error);
  }
  EXPECT_TRUE(server_.requests().empty());
  // No response was ever registered here, so 99 stands for any unknown id.
  EXPECT_EQ(http_.read_body(99).error(), "resource id 99 is invalid");
}

TEST_F(HttpPluginTest, DefaultScopeIsTheAllowList) {
  // Built without a URL check, the plugin must fall back to the application's allow list, which
  // does not contain the fake server's address. The permitted URL below is only registered;
  // without a send, nothing goes out.
  HttpPlugin plain(1);
  EXPECT_FALSE(plain.fetch(get(server_.base_url() + "/ok/hello")));
  EXPECT_TRUE(plain.fetch(get("https://console.vantrel.com/api/v1/me")));
}

// A server whose answers wait until the test lets them go; released before it stops.
class HeldServer {
 public:
  // The handler blocks on the shared future until let_go is called. A shared_future can be waited
  // on by several requests, and once released it lets later ones through at once.
  HeldServer()
      : release_future_(release_.get_future().share()),
        server_([this](const FakeHttpServer::Request&) {
          release_future_.wait();
          return FakeHttpServer::Response{200, {}, "late"};
        }) {}
  ~HeldServer() { let_go(); }
  // The flag makes a second call harmless: a test may let go early and the destructor calls this
  // again, and set_value throws when the promise is already fulfilled.
  void let_go() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  std::string url() const { return server_.base_url() + "/ok/held"; }

 private:
  // The server is declared last, so it is destroyed first, while the promise and the future its
  // handler waits on still exist.
  std::promise<void> release_;
  std::shared_future<void> release_future_;
  bool released_ = false;
  FakeHttpServer server_;
};

const auto kAllowAll = [](std::string_view) { return true; };


// The window test's build: the allow list's loopback addresses connect to the fakes' own ports.
TEST(LoopbackPorts, MapTheAllowListsPortsOnly) {
  struct Case {
    const char* text;
    // nullopt means that the whole text is refused. One bad entry spoils the list:
    // "8080=41000,8080=41001" repeats a port and yields nothing, not the first pair. The cases
    // also fix the target range at 1 to 65535 and refuse 443 as a port to map.
    std::optional<std::vector<std::string>> entries;
  } cases[] = {
      {"", std::vector<std::string>{}},
      {"8080=41000", std::vector<std::string>{"127.0.0.1:8080:127.0.0.1:41000"}},
      {"3010=1,3001=65535,8080=2",
       std::vector<std::string>{"127.0.0.1:3010:127.0.0.1:1", "127.0.0.1:3001:127.0.0.1:65535",
                                "127.0.0.1:8080:127.0.0.1:2"}},
      {"443=41000", std::nullopt},
      {"8080=0", std::nullopt},
      {"8080=65536", std::nullopt},
      {"8080=41000,8080=41001", std::nullopt},
      {"8080=41000,", std::nullopt},
      {"8080=", std::nullopt},
      {"8080=4x", std::nullopt},
      {"8080=-1", std::nullopt},
      {"8080=41000:evil.example:80", std::nullopt},
      {"8080", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_loopback_ports(c.text), c.entries) << c.text;
}

TEST(LoopbackPorts, TheURLKeepsItsPortAndTheConnectionGoesToTheMappedOne) {
  // Answers with the Host header it received, so the body shows which port the request was written
  // for, although the connection arrived at the server's own port.
  FakeHttpServer server([](const FakeHttpServer::Request& r) {
    return FakeHttpServer::Response{200, {}, r.header("host").value_or("")};
  });
  HttpPlugin http(1, access::http_url_allowed, {}, *parse_loopback_ports(fmt::format("3001={}", server.port())));
  auto s = round_trip(http, get("http://127.0.0.1:3001/api"));
  ASSERT_TRUE(s.answer) << s.answer.error();
  EXPECT_EQ(s.answer->at("url").as_string(), "http://127.0.0.1:3001/api");
  EXPECT_EQ(s.body, "127.0.0.1:3001");
  // Anything outside the allow list is still refused.
  EXPECT_FALSE(http.fetch(get(server.base_url() + "/api")));
}

// Waits for `f` with a cap that only a fault reaches (a deadlock would otherwise hang the suite).
template <typename T>
bool arrives(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

TEST(HttpPluginLimits, ASendEndsAtItsTransferDeadline) {
  HeldServer held;
  HttpPlugin::Limits limits;
  limits.transfer_deadline = std::chrono::milliseconds(300);
  HttpPlugin http(1, kAllowAll, limits);
  // The async policy is required: a deferred future never reports ready, so arrives would return
  // false without the send having run.
  auto sent = std::async(std::launch::async, [&] { return round_trip(http, get(held.url())); });
  if (!arrives(sent)) {
    // The server must be released before leaving. The future of std::async blocks in its
    // destructor until its thread ends, and it is destroyed before the held server could let go by
    // itself.
    held.let_go();
    sent.wait();
    FAIL() << "the send outlived its deadline";
  }
  auto s = sent.get();
  ASSERT_FALSE(s.answer);
  EXPECT_EQ(s.answer.error(), "error sending request for url (" + held.url() + "): Timeout was reached");
}

// Each body is 5 bytes. With a limit of 12, two bodies (10) fit and a third (15) does not, so each
// new one pushes out the oldest and the last two remain. Four bodies make exactly 20 in the last
// case, which fixes that reaching a limit is still allowed.
TEST(HttpPluginLimits, UnreadResponsesAreDroppedOldestFirst) {
  FakeHttpServer server([](const FakeHttpServer::Request&) { return FakeHttpServer::Response{200, {}, "12345"}; });
  struct Case {
    const char* what;
    std::size_t max_responses;
    std::size_t max_bytes;
    std::vector<bool> readable;  // of four responses left unread, in order
  } cases[] = {
      {"two responses at most", 2, 1000, {false, false, true, true}},
      {"twelve bytes at most", 32, 12, {false, false, true, true}},
      {"one response at most", 1, 1000, {false, false, false, true}},
      {"within the limits", 4, 20, {true, true, true, true}},
  };
  for (const auto& c : cases) {
    HttpPlugin::Limits limits;
    limits.max_unread_responses = c.max_responses;
    limits.max_unread_bytes = c.max_bytes;
    HttpPlugin http(1, kAllowAll, limits);
    std::vector<std::uint32_t> responses;
    for (int i = 0; i < 4; ++i) {
      auto rid = http.fetch(get(server.base_url() + "/x"));
      ASSERT_TRUE(rid);
      std::promise<HttpPlugin::Answer> p;
      http.send(*rid, [&p](HttpPlugin::Answer a) { p.set_value(std::move(a)); });
      // Waiting here finishes one send before the next begins, so "oldest" follows the loop.
      // Nothing is read until all four are in, since reading would change what counts as unread.
      auto a = p.get_future().get();
      ASSERT_TRUE(a) << a.error();
      responses.push_back(a->at("rid").to_number<std::uint32_t>());
    }
    for (std::size_t i = 0; i < responses.size(); ++i) {
      auto chunk = http.read_body(responses[i]);
      EXPECT_EQ(chunk.has_value(), c.readable[i]) << c.what << ", response " << i;
      if (!chunk) EXPECT_EQ(chunk.error(), HttpPlugin::invalid_rid(responses[i])) << c.what;
    }
  }
}

TEST(HttpPluginLimits, UnsentRequestsAreDroppedOldestFirst) {
  FakeHttpServer server([](const FakeHttpServer::Request&) { return FakeHttpServer::Response{200, {}, "x"}; });
  HttpPlugin::Limits limits;
  limits.max_unsent_requests = 2;
  HttpPlugin http(1, kAllowAll, limits);
  std::vector<std::uint32_t> rids;
  // The third fetch goes past the limit of two and drops the first request. The fetches still
  // succeed; the loss shows later, when sending the first id fails and the server sees only two
  // requests.
  for (int i = 0; i < 3; ++i) rids.push_back(http.fetch(get(server.base_url() + "/x")).value());
  std::vector<bool> sent;
  for (auto rid : rids) {
    std::promise<HttpPlugin::Answer> p;
    http.send(rid, [&p](HttpPlugin::Answer a) { p.set_value(std::move(a)); });
    sent.push_back(p.get_future().get().has_value());
  }
  EXPECT_EQ(sent, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(server.requests().size(), 2u);
}

// A callback may call the plugin again: it never runs under the plugin's lock.
TEST(HttpPluginLimits, ACallbackMayCallThePluginAgain) {
  // Plain pointer, shared promise and separate thread serve the failing case: if the callback
  // deadlocks, the thread is detached and goes on using both after the test has returned.
  auto* http = new HttpPlugin(1, kAllowAll);
  auto p = std::make_shared<std::promise<std::string>>();
  auto f = p->get_future();
  std::thread caller([http, p] {
    // Id 77 was never registered, so the callback runs inside send on the calling thread. That is
    // where a lock still held by send would block the calls below.
    http->send(77, [http, p](HttpPlugin::Answer a) {
      auto again = http->read_body(78);
      http->cancel(77);
      p->set_value(a.error() + " / " + again.error());
    });
  });
  if (!arrives(f)) {
    caller.detach();  // stuck on the plugin's lock; both are left behind
    FAIL() << "the callback ran under the plugin's lock";
  }
  caller.join();
  delete http;
  EXPECT_EQ(f.get(), "resource id 77 is invalid / resource id 78 is invalid");
}

TEST(HttpPluginLimits, DestroyingThePluginEndsTheSendsInFlightFirst) {
  HeldServer held;
  auto http = std::make_unique<HttpPlugin>(1, kAllowAll);
  auto rid = http->fetch(get(held.url()));
  ASSERT_TRUE(rid);
  auto answered = std::make_shared<std::promise<HttpPlugin::Answer>>();
  auto f = answered->get_future();
  http->send(*rid, [answered](HttpPlugin::Answer a) { answered->set_value(std::move(a)); });
  // The destructor, while the server still holds the request: it must cancel the send and wait for
  // its answer, not leave it running.
  auto destroyed = std::async(std::launch::async, [&] {
    http.reset();
    // A wait of zero only asks whether the answer is there already. Taken right after reset
    // returns, it tells a destructor that waited for the callback from one that merely started the
    // cancelling.
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  if (!arrives(destroyed)) {
    held.let_go();
    destroyed.wait();
    FAIL() << "the destructor waited for a send it did not cancel";
  }
  EXPECT_TRUE(destroyed.get()) << "the destructor returned before the send had answered";
  auto a = f.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "Request cancelled");
}

TEST(HttpPluginLimits, APluginDestroyedByItsOwnCallbackDoesNotWaitForItself) {
  FakeHttpServer server([](const FakeHttpServer::Request&) { return FakeHttpServer::Response{200, {}, "x"}; });
  auto* http = new HttpPlugin(2, kAllowAll);
  auto rid = http->fetch(get(server.base_url() + "/x"));
  ASSERT_TRUE(rid);
  auto gone = std::make_shared<std::promise<bool>>();
  auto f = gone->get_future();
  http->send(*rid, [http, gone](HttpPlugin::Answer a) {
    // The callback runs on one of the plugin's own pool threads, so a destructor that joined all
    // threads would wait for itself. The promise is set after the delete, so its arrival proves
    // that the destructor returned.
    delete http;
    gone->set_value(a.has_value());
  });
  ASSERT_TRUE(arrives(f)) << "the destructor waited for its own thread";
  EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace vevodaz::desktop
