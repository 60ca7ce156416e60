// The request body the proxy benches share: an Anthropic Messages request of about 400 KB (long
// system prompt, ~300 messages with tool_use and tool_result blocks, 20 tools with input schemas),
// the same bytes on every call.
//
//   boost::json::object request = vevodaz::bench::anthropic_request();      // "stream": true
#pragma once

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace vevodaz::bench {

inline std::string paragraph(int seed, int sentences) {
  static const char* kWords[] = {"the",   "request", "proxy",  "tool",    "model",  "stream",
                                 "token", "upstream", "config", "provider", "cache", "schema",
                                 "réponse", "模型", "\"quoted\"", "path\\to", "line\nbreak", "tab\t"};
  std::string out;
  for (int s = 0; s < sentences; ++s) {
    for (int w = 0; w < 12; ++w) {
      out += kWords[(seed * 7 + s * 13 + w * 5) % (sizeof kWords / sizeof *kWords)];
      out += ' ';
    }
    out += ". ";
  }
  return out;
}

// Without `stream` the request has no "stream" member.
inline boost::json::object anthropic_request(bool stream = true) {
  namespace bj = boost::json;
  bj::object req;
  req["model"] = "claude-sonnet-4-5";
  req["max_tokens"] = 8192;
  if (stream) req["stream"] = true;
  req["temperature"] = 0.7;
  req["system"] = bj::array{bj::object{{"type", "text"},
                                       {"text", paragraph(1, 260)},
                                       {"cache_control", bj::object{{"type", "ephemeral"}}}}};
  bj::array tools;
  for (int t = 0; t < 20; ++t) {
    bj::object props;
    for (int p = 0; p < 6; ++p) {
      props["param_" + std::to_string(p)] =
          bj::object{{"type", p % 3 == 0 ? "string" : p % 3 == 1 ? "integer" : "number"},
                     {"description", paragraph(t * 10 + p, 1)}};
    }
    tools.push_back(bj::object{
        {"name", "tool_" + std::to_string(t)},
        {"description", paragraph(t, 3)},
        {"input_schema", bj::object{{"type", "object"},
                                    {"properties", std::move(props)},
                                    {"required", bj::array{"param_0", "param_1"}}}}});
  }
  req["tools"] = std::move(tools);
  bj::array messages;
  for (int m = 0; m < 300; ++m) {
    std::string id = "toolu_01" + std::to_string(100000 + m);
    if (m % 2 == 1) {
      messages.push_back(bj::object{
          {"role", "assistant"},
          {"content",
           bj::array{bj::object{{"type", "text"}, {"text", paragraph(m, 4)}},
                     bj::object{{"type", "tool_use"},
                                {"id", id},
                                {"name", "tool_" + std::to_string(m % 20)},
                                {"input", bj::object{{"path", "/src/module_" + std::to_string(m) + ".cc"},
                                                     {"line", m * 17},
                                                     {"ratio", m / 7.0},
                                                     {"recursive", m % 3 == 0}}}}}}});
    } else {
      messages.push_back(bj::object{
          {"role", "user"},
          {"content", bj::array{bj::object{{"type", "tool_result"},
                                           {"tool_use_id", id},
                                           {"content", paragraph(m, 18)},
                                           {"is_error", false}}}}});
    }
  }
  req["messages"] = std::move(messages);
  return req;
}

}  // namespace vevodaz::bench
