#include "engine/tools/tool_catalogs.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"

namespace vevodaz::tools {
namespace {

// The stack publishes a Claude Desktop member's models from the member's own routes: one
// identifier per upstream model, 1M when any route of that model has it.
TEST(StandardToolCatalogsTest, DesktopMembersPublishTheirRoutes) {
  Provider p;
  p.id = "glm";
  p.name = "GLM";
  p.settings_config = formats::json::parse(R"({"base_url":"https://glm.example","apiKey":"k"})").value();
  p.meta = ProviderMeta::from_json_text(
               R"({"claudeDesktopModelRoutes":{"claude-opus-5":{"model":"glm-5","supports1m":true},
                   "glm":{"model":"glm-5"},"air":{"model":"glm-4.5-air","labelOverride":"Air"}}})")
               .value();
  const StandardToolCatalogs catalogs;
  auto routes = catalogs.desktop_routes(p);
  ASSERT_TRUE(routes.has_value()) << routes.error().to_string();
  const std::vector<mode::stack::ResolvedModelRoute> want = {
      {"claude-sonnet-5", "glm-4.5-air", "Air", false},
      {"claude-opus-5", "glm-5", std::nullopt, true},
      {"claude-haiku-4-5", "glm-5", "glm-5", false},
  };
  EXPECT_EQ(*routes, want);

  const auto published = mode::stack::desktop_models("glm", p, catalogs);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].model, "glm-4.5-air");
  EXPECT_EQ(published[0].display_name, "GLM / Air");
  EXPECT_EQ(published[1].model, "glm-5");
  EXPECT_TRUE(published[1].supports_1m);
  EXPECT_TRUE(published[1].id.starts_with("claude-fable-qrv-"));

  // A provider whose routes cannot be resolved publishes nothing.
  p.meta.reset();
  EXPECT_FALSE(catalogs.desktop_routes(p).has_value());
  EXPECT_TRUE(mode::stack::desktop_models("glm", p, catalogs).empty());
}

}  // namespace
}  // namespace vevodaz::tools
