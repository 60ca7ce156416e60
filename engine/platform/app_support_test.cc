/*
 * Steps one environment variable through absolute, relative, empty and unset values while the home
 * passed in stays the same.
 */
#include "engine/platform/app_support.h"

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace vevodaz::platform {
namespace {

TEST(AppSupportTest, XdgConfigHomeWhenAbsoluteElseDotConfig) {
  ::vevodaz::testing::TempHome home;
  // Differs from the temporary home, so a result below it can only come from the argument.
  const std::filesystem::path given = "/somewhere/home";
  home.set_env("XDG_CONFIG_HOME", "/xdg/config");
  EXPECT_EQ(app_support_in(given), "/xdg/config");
  home.set_env("XDG_CONFIG_HOME", "xdg/relative");
  EXPECT_EQ(app_support_in(given), "/somewhere/home/.config");
  home.set_env("XDG_CONFIG_HOME", "");
  EXPECT_EQ(app_support_in(given), "/somewhere/home/.config");
  home.unset_env("XDG_CONFIG_HOME");
  EXPECT_EQ(app_support_in(given), "/somewhere/home/.config");
}

}  // namespace
}  // namespace vevodaz::platform
