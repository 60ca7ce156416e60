#include "desktop/background.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop/app_icon.h"
#include "testing/temp_home.h"

namespace vevodaz::desktop {
namespace {

namespace fs = std::filesystem;
using vevodaz::testing::file_mode;
using vevodaz::testing::read_file;

ino_t inode(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(TrayIcon, IsInstalledWhereIconThemesLookAndOnlyRewrittenWhenItDiffers) {
  vevodaz::testing::TempHome home;
  const fs::path data = home.path() / ".local" / "share";
  const fs::path file = background::tray_icon_file(data);
  EXPECT_EQ(file, data / "icons/hicolor/32x32/apps/vantrel-tray.png");

  ASSERT_TRUE(background::install_tray_icon(data));
  EXPECT_EQ(file_mode(file), 0644u);
  EXPECT_EQ(read_file(file), app_icon_png());
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pb), kIconSize);
  EXPECT_EQ(gdk_pixbuf_get_height(pb), kIconSize);
  g_object_unref(pb);

  const ino_t first = inode(file);
  ASSERT_TRUE(background::install_tray_icon(data));
  EXPECT_EQ(inode(file), first);

  home.write(".local/share/icons/hicolor/32x32/apps/vantrel-tray.png", "not a png");
  ASSERT_TRUE(background::install_tray_icon(data));
  EXPECT_EQ(read_file(file), app_icon_png());
}

}  // namespace
}  // namespace vevodaz::desktop
