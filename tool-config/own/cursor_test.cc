#include "tool-config/own/cursor.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/golden.h"
#include "testing/temp_home.h"
#include "tool-config/own/notes.h"
#include "testing/raw_tcp_fake.h"

namespace vevodaz::tool_config::own {
namespace {

using vevodaz::testing::http_answer;
using vevodaz::testing::RawTcpFake;

using std::chrono::milliseconds;
using vevodaz::testing::read_file;

class FixedLocator : public ByokLocator {
 public:
  explicit FixedLocator(std::optional<std::string> address) : address_(std::move(address)) {}
  std::optional<std::string> locate() override { return address_; }

 private:
  std::optional<std::string> address_;
};

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A cursor-byok service on loopback: lists, creates and deletes model entries in memory.
class FakeByokService {
 public:
  struct Entry {
    std::string hash, id, type;
  };

  explicit FakeByokService(std::string host = "127.0.0.1")
      : server_([this](const RawTcpFake::Request& r) { return answer(r); }, std::move(host)) {}

  std::string base_url() const { return server_.base_url(); }
  std::vector<RawTcpFake::Request> requests() const { return server_.requests(); }

  void add(Entry e) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(e));
  }
  void erase_id(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Forced type for created entries of a model (the service "changes" what it keeps).
  std::map<std::string, std::string> type_override;
  // When set, the listing answers with these raw bytes.
  std::optional<RawTcpFake::Reply> list_reply;
  // Deletions answer 404 without removing anything.
  bool delete_404 = false;

 private:
  static std::string list_json(const std::vector<Entry>& entries) {
    boost::json::array a;
    for (const auto& e : entries) {
      a.push_back(boost::json::object{{"model_hash", e.hash}, {"model_id", e.id}, {"display_name", e.id}, {"type", e.type}});
    }
    return *formats::json::write_compact(a);
  }

  RawTcpFake::Reply answer(const RawTcpFake::Request& r) {
    std::lock_guard lock(mutex_);
    const std::string models = "/__byok-api__/api/models";
    if (r.method == "GET" && r.target == "/__byok-api__/healthz") return {http_answer(200, "{}")};
    if (r.method == "GET" && r.target == models) {
      if (list_reply) return *list_reply;
      return {http_answer(200, list_json(entries_))};
    }
    if (r.method == "POST" && r.target == models) {
      auto body = formats::json::parse(r.body);
      std::vector<Entry> created;
      for (const auto& m : body->at("models").as_array()) {
        std::string id(m.at("model_id").as_string());
        created.push_back({"h" + std::to_string(++counter_), id, std::string(m.at("type").as_string())});
        // The answer echoes what was sent; what the service keeps may differ.
        Entry kept = created.back();
        if (auto it = type_override.find(id); it != type_override.end()) kept.type = it->second;
        entries_.push_back(std::move(kept));
      }
      return {http_answer(200, list_json(created))};
    }
    if (r.method == "DELETE" && r.target.starts_with(models + "/")) {
      auto hash = percent_decode(r.target.substr(models.size() + 1));
      if (delete_404) return {http_answer(404, "")};
      std::erase_if(entries_, [&](const Entry& e) { return e.hash == hash; });
      return {http_answer(200, "{}")};
    }
    return {http_answer(400, "")};
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  int counter_ = 0;
  RawTcpFake server_;
};

ProviderSpec plan(std::vector<std::string> models, std::optional<std::string> note = "from the console") {
  ProviderSpec s;
  s.tool = Tool::CursorByok;
  s.name = "vantrel";
  s.base_url = "https://api.vantrel.example/v1//";
  s.api_key = "sk-test-key";
  s.models = std::move(models);
  s.note = std::move(note);
  return s;
}

CursorByok writer_for(std::optional<std::string> address, milliseconds request = milliseconds(2000)) {
  return CursorByok(std::make_unique<FixedLocator>(std::move(address)), milliseconds(1000), request);
}

std::string wire(const ToolConfigError& e) { return *formats::json::write_compact(e.to_wire()); }

std::vector<std::string> ids_of(const std::vector<FakeByokService::Entry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

class CursorByokTest : public vevodaz::testing::TempHomeTest {};

TEST_F(CursorByokTest, WriteCreatesEntriesRecordsThemAndReportsInUse) {
  FakeByokService service;
  service.add({"user-1", "my-own-model", "openai"});
  auto cursor = writer_for(service.base_url());
  ASSERT_TRUE(cursor.write(plan({"Claude-Sonnet-4", "gpt-5"})).has_value());

  std::string create_body;
  for (const auto& r : service.requests()) {
    if (r.method == "POST") create_body = r.body;
  }
  EXPECT_GOLDEN_TEXT(create_body, "testdata/cursor_create_body.json");
  EXPECT_GOLDEN(CursorByok::record_path(), "testdata/cursor_record.json", std::nullopt);
  EXPECT_EQ(ids_of(service.entries()), (std::vector<std::string>{"my-own-model", "Claude-Sonnet-4", "gpt-5"}));

  auto found = cursor.written(Tool::CursorByok, "ignored");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (Written{"from the console", true}));

  // One of ours vanishes from the service: still connected, no longer in use.
  service.erase_id("gpt-5");
  EXPECT_EQ(cursor.written(Tool::CursorByok, "vantrel").value(), std::optional<Written>(Written{"from the console", false}));
}

TEST_F(CursorByokTest, UserEntriesOfTheSameNameAreAConflictAndNothingChanges) {
  FakeByokService service;
  service.add({"user-1", "gpt-5", "openai"});
  service.add({"user-2", "other", "openai"});
  service.add({"user-3", "claude-x", "anthropic"});
  auto cursor = writer_for(service.base_url());
  auto r = cursor.write(plan({"claude-x", "gpt-5"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(wire(r.error()),
            R"({"code":"tool_conflict","message":"CursorByok already has models of these names that vantrel did not write: [\"gpt-5\", \"claude-x\"]","models":["gpt-5","claude-x"]})");
  for (const auto& req : service.requests()) EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(service.entries().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(CursorByok::record_path()));
}

TEST_F(CursorByokTest, RewriteReplacesOurEntriesAndDropsModelsThePlanNoLongerNames) {
  FakeByokService service;
  auto cursor = writer_for(service.base_url());
  ASSERT_TRUE(cursor.write(plan({"a", "b"})).has_value());
  service.add({"user-1", "c-user", "openai"});
  ASSERT_TRUE(cursor.write(plan({"b", "d"})).has_value());
  EXPECT_EQ(ids_of(service.entries()), (std::vector<std::string>{"c-user", "b", "d"}));
  EXPECT_EQ(read_file(CursorByok::record_path()), "{\n  \"models\": [\n    \"b\",\n    \"d\"\n  ]\n}\n");

  ASSERT_TRUE(cursor.remove(Tool::CursorByok, "vantrel").has_value());
  EXPECT_EQ(ids_of(service.entries()), (std::vector<std::string>{"c-user"}));
  EXPECT_FALSE(std::filesystem::exists(CursorByok::record_path()));
  EXPECT_EQ(cursor.written(Tool::CursorByok, "vantrel").value(), std::optional<Written>());
}

TEST_F(CursorByokTest, DeleteAnswered404CountsAsDoneAndHandlesArePercentEncoded) {
  FakeByokService service;
  service.add({"a/b c", "m1", "openai"});
  home_.write(".vantrel/cursor-byok.json", R"({"models":["m1"]})");
  service.delete_404 = true;
  auto cursor = writer_for(service.base_url());
  ASSERT_TRUE(cursor.remove(Tool::CursorByok, "vantrel").has_value());
  bool saw = false;
  for (const auto& r : service.requests()) {
    if (r.method == "DELETE") {
      EXPECT_EQ(r.target, "/__byok-api__/api/models/a%2Fb%20c");
      saw = true;
    }
  }
  EXPECT_TRUE(saw);
  EXPECT_FALSE(std::filesystem::exists(CursorByok::record_path()));
}

// The locator answers the address the service listens on; an IPv6 one is used as it is.
TEST_F(CursorByokTest, ReachesTheServiceAtItsIPv6Address) {
  FakeByokService service("::1");
  ASSERT_TRUE(service.base_url().starts_with("http://[::1]:"));
  auto cursor = writer_for(service.base_url());
  ASSERT_TRUE(cursor.write(plan({"gpt-5"})).has_value());
  ASSERT_FALSE(service.requests().empty());
  EXPECT_NE(service.requests()[0].head.find("Host: [::1]:"), std::string::npos);
}

TEST_F(CursorByokTest, ServiceNotRunning) {
  std::uint16_t closed;
  {
    RawTcpFake gone([](const RawTcpFake::Request&) { return RawTcpFake::Reply{}; });
    closed = gone.port();
  }
  const std::optional<std::string> addresses[] = {std::nullopt, "http://127.0.0.1:" + std::to_string(closed)};
  home_.write(".vantrel/cursor-byok.json", R"({"models":["m1"]})");
  ASSERT_TRUE(notes::set(Tool::CursorByok, std::string("kept note")).has_value());
  for (const auto& address : addresses) {
    auto cursor = writer_for(address);
    auto w = cursor.write(plan({}));  // the empty plan is judged only after the service answered
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(wire(w.error()),
              R"({"code":"tool_not_running","message":"CursorByok is not running, and only it can take the change"})");
    auto r = cursor.remove(Tool::CursorByok, "vantrel");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "tool_not_running");
    auto found = cursor.written(Tool::CursorByok, "vantrel");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, (Written{"kept note", false}));
  }
}

TEST_F(CursorByokTest, PlanAndServiceRefusalsCarryTheirMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> models;
    std::function<void(FakeByokService&)> setup;
    std::optional<std::string> address;  // default: the service
    std::string message;
  };
  const Case cases[] = {
      {"no_models", {}, {}, {}, "the import plan names no models"},
      {"model_twice", {"a", "b", "a"}, {}, {}, "the import plan names a model twice"},
      {"type_changed", {"claude-3"}, [](auto& s) { s.type_override["claude-3"] = "gemini"; }, {},
       "cursor-byok did not keep the models we wrote; apply again"},
      {"list_not_a_list", {"a"}, [](auto& s) { s.list_reply = RawTcpFake::Reply{http_answer(200, R"({"a":1})")}; }, {},
       "cursor-byok sent a model list we could not read"},
      {"list_bad_type", {"a"},
       [](auto& s) {
         s.list_reply = RawTcpFake::Reply{
             http_answer(200, R"([{"model_hash":"h","model_id":"x","display_name":"x","type":"mistral"}])")};
       },
       {}, "cursor-byok sent a model list we could not read"},
      {"list_status", {"a"}, [](auto& s) { s.list_reply = RawTcpFake::Reply{http_answer(500, "")}; }, {},
       "cursor-byok answered HTTP 500"},
      {"list_oversized", {"a"},
       [](auto& s) {
         s.list_reply = RawTcpFake::Reply{"HTTP/1.1 200 OK\r\n\r\n[" + std::string(1048576, ' ') + "]"};
       },
       {}, "cursor-byok's answer could not be read"},
      {"list_bad_chunks", {"a"},
       [](auto& s) {
         s.list_reply = RawTcpFake::Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]XX0\r\n\r\n"};
       },
       {}, "cursor-byok's answer could not be read"},
      {"list_stalls", {"a"}, [](auto& s) { s.list_reply = RawTcpFake::Reply{"HTTP/1.1 200 OK\r\n", true}; }, {},
       "cursor-byok did not answer in time"},
      {"not_loopback", {"a"}, {}, std::string("http://localhost:1234"),
       "cursor-byok's address is not a loopback address"},
      {"not_loopback_v4", {"a"}, {}, std::string("http://192.168.1.5:1234"),
       "cursor-byok's address is not a loopback address"},
      {"not_loopback_v6", {"a"}, {}, std::string("http://[fe80::1]:1234"),
       "cursor-byok's address is not a loopback address"},
      {"v6_without_brackets", {"a"}, {}, std::string("http://::1:1234"),
       "cursor-byok's address is not a loopback address"},
  };
  for (const auto& c : cases) {
    FakeByokService service;
    if (c.setup) c.setup(service);
    auto cursor = writer_for(c.address ? *c.address : service.base_url(), milliseconds(400));
    auto r = cursor.write(plan(c.models));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), "tool_config_failed") << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_FALSE(std::filesystem::exists(CursorByok::record_path())) << c.name;
  }
}

TEST_F(CursorByokTest, AnUnreadableRecordStopsEveryOperationAndStaysAsItWas) {
  struct Case {
    std::string content;
    std::string reason;
  };
  const Case cases[] = {
      {"  \n\t", "it is empty"},
      {"{not json", "it is not valid JSON"},
      {R"({"models":{"a":1}})", "it is not in the shape we write"},
      {R"({"models":["a",3]})", "it is not in the shape we write"},
      {R"(["a"])", "it is not in the shape we write"},
  };
  FakeByokService service;
  auto cursor = writer_for(service.base_url());
  for (const auto& c : cases) {
    auto path = home_.write(".vantrel/cursor-byok.json", c.content);
    const std::string expected = "our cursor-byok record " + path.string() + " cannot be read (" + c.reason +
                                 "); the file has not been changed: delete it and apply again";
    auto w = cursor.write(plan({"a"}));
    auto r = cursor.remove(Tool::CursorByok, "vantrel");
    auto s = cursor.written(Tool::CursorByok, "vantrel");
    for (const auto* e : {&w.error(), &r.error(), &s.error()}) EXPECT_EQ(e->message(), expected) << c.content;
    EXPECT_EQ(read_file(path), c.content);
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CursorByokTest, RemoveWithAnEmptyRecordTouchesNothing) {
  auto path = home_.write(".vantrel/cursor-byok.json", R"({"models":[]})");
  auto cursor = writer_for(std::string("http://127.0.0.1:1"));
  EXPECT_TRUE(cursor.remove(Tool::CursorByok, "vantrel").has_value());
  EXPECT_EQ(read_file(path), R"({"models":[]})");
}

TEST_F(CursorByokTest, OtherToolsAreUnsupported) {
  auto cursor = writer_for(std::nullopt);
  auto p = plan({"a"});
  p.tool = Tool::VsCode;
  EXPECT_EQ(cursor.write(p).error().code(), "tool_unsupported");
  EXPECT_EQ(cursor.remove(Tool::Codex, "vantrel").error().message(), "Codex has no writer yet");
  EXPECT_EQ(cursor.written(Tool::Pi, "vantrel").error().code(), "tool_unsupported");
}

TEST(CursorByokModelType, ClaudeAndAnthropicNamesInAnyCase) {
  EXPECT_EQ(CursorByok::model_type("Claude-3"), "anthropic");
  EXPECT_EQ(CursorByok::model_type("CLAUDE-3"), "anthropic");
  EXPECT_EQ(CursorByok::model_type("my-Anthropic-proxy"), "anthropic");
  EXPECT_EQ(CursorByok::model_type("gpt-5"), "openai");
  EXPECT_EQ(CursorByok::model_type("gemini-2.5-pro"), "openai");
}

}  // namespace
}  // namespace vevodaz::tool_config::own
