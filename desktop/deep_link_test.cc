#include "desktop/deep_link.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/embedded_assets.h"
#include "testing/temp_home.h"

namespace vevodaz::desktop {
namespace {

namespace fs = std::filesystem;
using vevodaz::testing::read_file;

TEST(DeepLink, OnlyOurSchemeIsTakenFromACommandLine) {
  std::vector<std::string> argv = {"--automation", "vantrel://auth/callback?code=1", "VANTREL://x", "vantrel:",
                                   "https://vantrel.com", "/tmp/vantrel://x", "vantrelx://y"};
  EXPECT_EQ(deep_link_urls(argv), (std::vector<std::string>{"vantrel://auth/callback?code=1", "VANTREL://x"}));
}

TEST(DeepLink, CurrentIsNullUntilSomethingArrives) {
  std::vector<std::vector<std::string>> emitted;
  DeepLinks links([&](const auto& urls) { emitted.push_back(urls); });
  EXPECT_TRUE(links.current().is_null());
  links.deliver({});
  EXPECT_TRUE(emitted.empty());
  links.deliver({"vantrel://a"});
  EXPECT_EQ(links.current().as_array().size(), 1u);
  EXPECT_EQ(emitted, (std::vector<std::vector<std::string>>{{"vantrel://a"}}));
}

TEST(DeepLink, DesktopEntryIsWrittenWhenAbsentOrOursOnly) {
  vevodaz::testing::TempHome home;
  const fs::path apps = home.path() / ".local/share/applications";
  const fs::path file = apps / "vantrel.desktop";
  EXPECT_EQ(install_scheme_handler(apps, "/opt/v$x/vantrel-desktop"), SchemeInstall::Written);
  auto text = read_file(file);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"/opt/v\\$x/vantrel-desktop\" %u\n"), std::string::npos);
  EXPECT_NE(text->find("MimeType=x-scheme-handler/vantrel;\n"), std::string::npos);
  EXPECT_EQ(install_scheme_handler(apps, "/opt/v$x/vantrel-desktop"), SchemeInstall::AlreadyCurrent);
  EXPECT_EQ(install_scheme_handler(apps, "/usr/bin/vantrel-desktop"), SchemeInstall::Written);

  std::ofstream(file) << "[Desktop Entry]\nName=someone else's\n";
  EXPECT_EQ(install_scheme_handler(apps, "/usr/bin/vantrel-desktop"), SchemeInstall::ForeignEntryKept);
  EXPECT_EQ(read_file(file), "[Desktop Entry]\nName=someone else's\n");
}

TEST(EmbeddedAssets, LookupOrderFallsBackToTheIndex) {
  auto index = assets::find("/index.html");
  ASSERT_TRUE(index);
  const std::string page = assets::inflate(*index);
  EXPECT_NE(page.find("<title>vantrel</title>"), std::string::npos);
  for (const char* path : {"", "/", "/settings", "/no/such/file.js", "/index", "/%69ndex.html"}) {
    auto f = assets::resolve(path);
    ASSERT_TRUE(f) << path;
    EXPECT_EQ(f->path, "/index.html") << path;
  }
  EXPECT_EQ(assets::mime_type("/a/b.JS"), "text/javascript");
  EXPECT_EQ(assets::mime_type("/a.b/c"), "application/octet-stream");
}

}  // namespace
}  // namespace vevodaz::desktop
