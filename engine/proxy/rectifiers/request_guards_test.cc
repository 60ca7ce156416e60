#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/rectifiers/body_filter.h"
#include "engine/proxy/rectifiers/classifier_guard.h"
#include "engine/proxy/upstream/upstream_guard.h"

namespace vevodaz::proxy {
namespace {

namespace json = boost::json;

constexpr const char* kUnavailable =
    "The auto mode classifier is temporarily unavailable, so this action was not run.";

std::string tool_result(const std::string& content, const char* is_error = "true") {
  return R"({"type":"tool_result","tool_use_id":"t","is_error":)" + std::string(is_error) + R"(,"content":)" + content + "}";
}

std::string user(const std::string& blocks) { return R"({"role":"user","content":[)" + blocks + "]}"; }
const std::string kAssistant = R"({"role":"assistant","content":[{"type":"text","text":"retrying"}]})";

std::string request(const std::string& messages, const char* tools = R"([{"name":"Bash"}])") {
  return std::string(R"({"model":"m","tools":)") + tools + R"(,"messages":[)" + messages + "]}";
}

TEST(ClassifierGuard, HoldsForThreeUnavailableClassifierTurns) {
  const std::string as_string = tool_result(std::string("\"") + kUnavailable + "\"");
  const std::string in_text_block =
      tool_result(std::string(R"([{"type":"image"},{"type":"text","text":")") + kUnavailable + "\"}]");
  const std::string other_phrase = tool_result(
      R"("Bash is temporarily unavailable, so auto mode cannot determine the safety of this command")");
  struct Case {
    const char* name;
    std::string body;
    bool holds;
  };
  const Case cases[] = {
      {"three turns between assistant turns",
       request(user(as_string) + "," + kAssistant + "," + user(in_text_block) + "," + kAssistant + "," +
               user(other_phrase)),
       true},
      {"only two turns", request(user(as_string) + "," + kAssistant + "," + user(as_string)), false},
      {"a turn mixing another block",
       request(user(as_string) + "," + user(as_string) + "," + user(as_string + R"(,{"type":"text","text":"hi"})")),
       false},
      {"is_error false", request(user(as_string) + "," + user(as_string) + "," + user(tool_result("\"x\"", "false"))),
       false},
      {"is_error missing",
       request(user(as_string) + "," + user(as_string) + "," +
               user(R"({"type":"tool_result","content":")" + std::string(kUnavailable) + "\"}")),
       false},
      {"a system turn ends the walk",
       request(user(as_string) + "," + R"({"role":"system","content":"s"})" + "," + user(as_string) + "," +
               user(as_string)),
       false},
      {"no tools", request(user(as_string) + "," + user(as_string) + "," + user(as_string), "[]"), false},
      {"empty content array", request(user(as_string) + "," + user(as_string) + "," + user("")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifier_guard::classifier_retry_loop(formats::json::parse(c.body).value()), c.holds);
  }
  EXPECT_FALSE(classifier_guard::classifier_retry_loop(
      formats::json::parse(R"({"messages":[)" + user(as_string) + "," + user(as_string) + "," + user(as_string) + "]}")
          .value()));
}

TEST(UpstreamGuard, ListenerAddressTable) {
  auto ip = [](const char* s) { return boost::asio::ip::make_address(s); };
  struct Case {
    const char* candidate;
    const char* listener;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.1", "0.0.0.0", true},     {"127.9.9.9", "0.0.0.0", true},   {"0.0.0.0", "0.0.0.0", true},
      {"::1", "::", true},                {"0.0.0.0", "127.0.0.1", true},   {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "::", true},          {"::", "::1", true},              {"127.0.0.1", "127.0.0.1", true},
      {"10.1.2.3", "127.0.0.1", false},   {"127.0.0.1", "::1", false},      {"127.0.0.2", "127.0.0.1", false},
      {"::1", "127.0.0.1", false},        {"192.0.2.1", "0.0.0.0", false},  {"2001:db8::1", "::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " vs " + c.listener);
    EXPECT_EQ(upstream_guard::is_listener_address(ip(c.candidate), ip(c.listener)), c.same);
  }
  EXPECT_TRUE(upstream_guard::is_local_address(ip("127.0.0.1")));
  EXPECT_FALSE(upstream_guard::is_local_address(ip("192.0.2.1"))) << "TEST-NET-1 is never configured locally";
}

TEST(BodyFilter, StripsPrivateMembersButNotClientChosenNames) {
  struct Case {
    const char* name;
    const char* body;
    const char* filtered;
  };
  const Case cases[] = {
      {"top level and nested", R"({"model":"m","_trace":1,"metadata":{"_x":2,"y":3}})",
       R"({"model":"m","metadata":{"y":3}})"},
      {"schema property names are kept, their schemas filtered",
       R"({"tools":[{"input_schema":{"properties":{"_id":{"type":"string","_meta":1}},"_extra":0}}]})",
       R"({"tools":[{"input_schema":{"properties":{"_id":{"type":"string"}}}}]})"},
      {"tool_use input untouched", R"({"content":[{"type":"tool_use","input":{"_private":1}}]})",
       R"({"content":[{"type":"tool_use","input":{"_private":1}}]})"},
      {"server_tool_use input untouched", R"({"type":"server_tool_use","input":{"_q":1},"_drop":1})",
       R"({"type":"server_tool_use","input":{"_q":1}})"},
      {"input of other objects filtered", R"({"type":"message","input":{"_q":1}})", R"({"type":"message","input":{}})"},
      {"arguments of a named call untouched", R"({"name":"f","arguments":{"_a":1},"args":{"_b":2}})",
       R"({"name":"f","arguments":{"_a":1},"args":{"_b":2}})"},
      {"arguments without a name filtered", R"({"arguments":{"_a":1,"b":2}})", R"({"arguments":{"b":2}})"},
      {"order kept", R"({"c":1,"_b":2,"a":3,"_z":4,"d":5})", R"({"c":1,"a":3,"d":5})"},
      {"$defs names kept", R"({"$defs":{"_T":{"_u":1}}})", R"({"$defs":{"_T":{}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value out = body_filter::filter_private_params_with_whitelist(formats::json::parse(c.body).value(), {});
    EXPECT_EQ(formats::json::write_compact(out).value(), c.filtered);
  }
  const char* body = R"({"_a":1,"x":{"_b":2}})";
  EXPECT_EQ(formats::json::write_compact(body_filter::filter_private_params_with_whitelist(
                                             formats::json::parse(body).value(), {"_a", "_b"}))
                .value(),
            body);
}

TEST(BodyFilter, ReportsRemovedNamesInOrder) {
  json::value v = formats::json::parse(R"({"_a":1,"k":{"_b":2},"_c":3})").value();
  std::vector<std::string> removed;
  body_filter::filter_recursive_with_whitelist(v, body_filter::FilterMode::Normal, &removed, {});
  EXPECT_EQ(removed, (std::vector<std::string>{"_a", "_c", "_b"}));
}

}  // namespace
}  // namespace vevodaz::proxy
