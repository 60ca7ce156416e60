/*
 * Checks the command-line filter, the delivery state, the desktop entry and the embedded asset
 * lookup. The Exec tests work from both ends: they compare the exact text written, then read it
 * back through GLib's key-file and shell parsers to get the original path. The installation test
 * runs against a temporary home, and its steps build on the file left by the step before. The
 * asset tests use the table built into the binary, so they depend on the front end's real files.
 */
#include "desktop/deep_link.h"

#include <filesystem>
#include <fstream>

#include <glib.h>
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
  // An empty delivery must stay silent; the single emitted batch checked at the end comes from the
  // second call alone.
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
  // The C++ literal stands for two backslashes in the file: one added for "$" by the Exec quoting,
  // then doubled by the key-file escaping.
  EXPECT_NE(text->find("Exec=\"/opt/v\\\\$x/vantrel-desktop\" %u\n"), std::string::npos);
  // The file as written is a plain 0644 file, whatever the umask.
  EXPECT_EQ(vevodaz::testing::file_mode(file), 0644u);
  EXPECT_NE(text->find("MimeType=x-scheme-handler/vantrel;\n"), std::string::npos);
  EXPECT_EQ(install_scheme_handler(apps, "/opt/v$x/vantrel-desktop"), SchemeInstall::AlreadyCurrent);
  // Another executable path changes the Exec line, so the text differs while the marker is still
  // there, and the entry is rewritten.
  EXPECT_EQ(install_scheme_handler(apps, "/usr/bin/vantrel-desktop"), SchemeInstall::Written);

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call reads it. It has no marker line, which makes the entry foreign.
  std::ofstream(file) << "[Desktop Entry]\nName=someone else's\n";
  EXPECT_EQ(install_scheme_handler(apps, "/usr/bin/vantrel-desktop"), SchemeInstall::ForeignEntryKept);
  EXPECT_EQ(read_file(file), "[Desktop Entry]\nName=someone else's\n");
}

// What a reader of desktop entries makes of the Exec line: the key file's value, split like a
// shell, field codes expanded in each word (GLib does it in that order). A value the key-file format
// does not allow (an escape it does not know) is an error here, as it is for strict readers, though
// GLib itself hands such a value out anyway.
std::vector<std::string> read_exec(const std::string& entry) {
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_data(kf, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    GError* error = nullptr;
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &error);
    if (error) {
      out.push_back(std::string("invalid: ") + error->message);
      g_error_free(error);
      g_free(exec);
      g_key_file_free(kf);
      return out;
    }
    gchar** argv = nullptr;
    // Splitting removes the double quotes and the backslashes of the Exec layer; the key-file
    // layer was already undone by the getter.
    if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a; ++a) {
        std::string word = *a;
        // The search resumes after the "%" just produced, so "%%%%" becomes "%%" and is not
        // collapsed again to "%". A lone "%u" is left as it is, which lets the tests see it as a
        // word of its own.
        for (std::size_t at = word.find("%%"); at != std::string::npos; at = word.find("%%", at + 1))
          word.replace(at, 2, "%");
        out.push_back(word);
      }
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(kf);
  return out;
}

TEST(DeepLink, ExecLineKeepsAnyPathWhole) {
  struct Case {
    std::string path;
    std::string written;  // the Exec value as it is in the file
  } cases[] = {
      {"/usr/bin/vantrel-desktop", R"("/usr/bin/vantrel-desktop")"},
      {"/opt/my apps/vantrel-desktop", R"("/opt/my apps/vantrel-desktop")"},
      {"/opt/v$x/vantrel-desktop", R"("/opt/v\\$x/vantrel-desktop")"},
      {"/opt/a\"b/vantrel-desktop", R"("/opt/a\\"b/vantrel-desktop")"},
      {"/opt/a\\b/vantrel-desktop", R"("/opt/a\\\\b/vantrel-desktop")"},
      {"/opt/a`b/vantrel-desktop", R"("/opt/a\\`b/vantrel-desktop")"},
      {"/opt/100%/vantrel-desktop", R"("/opt/100%%/vantrel-desktop")"},
      {"/opt/a\nb\tc/vantrel-desktop", R"("/opt/a\nb\tc/vantrel-desktop")"},
      {"/opt/'q' ü;&|/vantrel-desktop", R"("/opt/'q' ü;&|/vantrel-desktop")"},
  };
  // Each path is checked three ways: its written form, its place in the entry, and the round trip.
  // The leading line break in the search text makes sure Exec starts a line, and the expected two
  // words show that spaces or line breaks in the path did not split it.
  for (const auto& c : cases) {
    EXPECT_EQ(exec_argument(c.path), c.written) << c.path;
    const std::string entry = desktop_entry_text(c.path);
    EXPECT_NE(entry.find("\nExec=" + c.written + " %u\n"), std::string::npos) << c.path;
    EXPECT_EQ(read_exec(entry), (std::vector<std::string>{c.path, "%u"})) << c.path;
  }
}

TEST(EmbeddedAssets, LookupOrderFallsBackToTheIndex) {
  auto index = assets::find("/index.html");
  ASSERT_TRUE(index);
  const std::string page = assets::inflate(*index);
  EXPECT_NE(page.find("<title>vantrel</title>"), std::string::npos);
  // The paths reach the index by different steps: "" and "/" directly, "/index" by adding ".html",
  // "/%69ndex.html" by decoding %69 to "i", and the rest by the final fallback.
  for (const char* path : {"", "/", "/settings", "/no/such/file.js", "/index", "/%69ndex.html"}) {
    auto f = assets::resolve(path);
    ASSERT_TRUE(f) << path;
    EXPECT_EQ(f->path, "/index.html") << path;
  }
  EXPECT_EQ(assets::mime_type("/a/b.JS"), "text/javascript");
  // The last dot comes before the last slash here, so it belongs to a folder name and the file has
  // no extension.
  EXPECT_EQ(assets::mime_type("/a.b/c"), "application/octet-stream");
}

// The icon rule turns "OpenAI.Text" into "/vendor-icons/openai-text.svg": the word marks are shipped
// beside the plain and coloured icons.
TEST(EmbeddedAssets, CarryEveryVariantOfTheVendorIcons) {
  for (const char* path : {"/vendor-icons/openai.svg", "/vendor-icons/claudecode-color.svg",
                           "/vendor-icons/openai-text.svg", "/vendor-icons/deepseek-text.svg",
                           "/vendor-icons/claudecode-text.svg", "/vendor-icons/qwen-text.svg",
                           "/vendor-icons/kimi-text.svg"}) {
    // The exact lookup matters: resolve would answer a missing icon with the index page, and the
    // first assertion would still pass.
    auto f = assets::find(path);
    ASSERT_TRUE(f) << path;
    EXPECT_NE(assets::inflate(*f).find("<svg"), std::string::npos) << path;
  }
  std::size_t word_marks = 0;
  for (const auto& e : assets::raw_entries()) {
    const std::string_view p = e.path;
    if (p.starts_with("/vendor-icons/") && p.find("-text") != std::string_view::npos) ++word_marks;
  }
  // A lower bound: added word marks pass, while a build that loses some and falls below the count
  // fails.
  EXPECT_GE(word_marks, 353u);
}

}  // namespace
}  // namespace vevodaz::desktop
