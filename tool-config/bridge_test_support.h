// What the page-bridge tests of the tools share: JSON in and out, the layer opened over the test's
// home the way the page opens it, one tool's status as the page reads it, and the checks every
// connect-then-disconnect round ends with.
//
//   class KimiBridgeTest : public bridge_test::BridgeTest {};
//   TEST_F(KimiBridgeTest, ...) {
//     home_.write(".kimi-code/config.toml", kUsers);              // the user's files first
//     ASSERT_TRUE(open_layer());
//     ToolConfig& config = layer();
//     ASSERT_TRUE(succeeded(config.run_apply(json(R"({"tool":"kimi-code",...})"))));
//     expect_connected(config, "kimi-code", "kimi plan");
//     ASSERT_TRUE(succeeded(config.run_disconnect("kimi-code")));
//     expect_disconnected(config, "kimi-code", AppType::Kimi);
//   }
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/json5/reader.h"
#include "engine/services/provider/provider_service.h"
#include "testing/temp_home.h"
#include "tool-config/own/writers.h"
#include "tool-config/tool_config.h"

namespace vevodaz::tool_config::bridge_test {

inline boost::json::value json(std::string_view text) { return *formats::json::parse(text); }
inline std::string compact(const boost::json::value& v) { return *formats::json::write_compact(v); }

// A file read back as strict JSON; null when there is no file.
inline boost::json::value json_file(const std::filesystem::path& path) {
  return json(::vevodaz::testing::read_file(path).value_or("null"));
}
// A file read back as JSON5 (comments, bare keys, trailing commas); null when there is no file or it
// does not read.
inline boost::json::value json5_file(const std::filesystem::path& path) {
  auto v = formats::json5::parse(::vevodaz::testing::read_file(path).value_or("null"));
  return v ? *v : boost::json::value();
}

// A step of the page's (apply, disconnect) as an assertion: `ASSERT_TRUE(succeeded(...))` fails with
// the error as the page would receive it.
template <class T>
::testing::AssertionResult succeeded(const ToolResult<T>& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << compact(result.error().to_wire());
}

// The status entry of `tool` among all the statuses; empty when it is not there.
inline boost::json::object status(ToolConfig& config, std::string_view tool) {
  const boost::json::value all = config.statuses();
  for (const auto& s : all.as_array()) {
    if (s.at("tool").as_string() == tool) return s.as_object();
  }
  return {};
}

// Checks that `tool` reads as connected with the plan's `note`; returns its status entry for the
// checks a tool adds.
inline boost::json::object expect_connected(ToolConfig& config, std::string_view tool, std::string_view note) {
  const boost::json::object connected = status(config, tool);
  EXPECT_EQ(connected.at("state"), "connected") << compact(connected);
  EXPECT_EQ(connected.at("note"), boost::json::value(note)) << compact(connected);
  return connected;
}

// Checks that no provider row of `app` carries the name the plans give ours ("vantrel").
inline void expect_no_row_of_ours(ToolConfig& config, AppType app) {
  auto rows = services::provider::ProviderService::list(*config.state(), app);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  for (const auto& [id, p] : *rows) EXPECT_NE(p.name, "vantrel") << id;
}

// Checks what every disconnect leaves: `tool` reads as not connected and no row of ours is left.
inline void expect_disconnected(ToolConfig& config, std::string_view tool, AppType app) {
  EXPECT_EQ(status(config, tool).at("state"), "not_connected");
  expect_no_row_of_ours(config, app);
}

// A temporary home and the layer opened over it. The layer goes at TearDown, before the home does;
// a fixture that overrides TearDown calls this one first.
class BridgeTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void TearDown() override { opened_ = {}; }

  // Opens the layer over the home as the page does (write the user's files first); fails with the
  // opening's error.
  ::testing::AssertionResult open_layer() {
    auto opened = ToolConfig::open_here(own::writers());
    if (!opened.has_value()) return ::testing::AssertionFailure() << opened.error().message();
    opened_ = std::move(*opened);
    return ::testing::AssertionSuccess();
  }
  // The layer `open_layer` opened.
  ToolConfig& layer() { return *opened_.config; }

  Opened opened_;
};

}  // namespace vevodaz::tool_config::bridge_test
