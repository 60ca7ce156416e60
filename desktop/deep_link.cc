/*
 * Picks the application's own URLs out of a command line, keeps the latest batch for the page to
 * ask for, and registers an executable as the scheme's handler. Delivery stores the batch before
 * it emits, so a listener that asks for the current URLs from inside the callback already sees the
 * new ones. Installation renders the complete entry first and compares it byte for byte with the
 * file on disk, so a moved executable leads to a rewrite.
 */
#include "desktop/deep_link.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "desktop/app_config.h"
#include "engine/platform/atomic_file.h"

namespace vevodaz::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntryName = "vantrel.desktop";
constexpr std::string_view kMarker = "X-Vantrel-Managed=true";

}  // namespace

std::string exec_argument(std::string_view arg) {
  // The Exec layer: one double-quoted argument, the four characters it reserves behind a backslash,
  // a literal "%" doubled (field codes).
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The key-file layer every value goes through before that: a backslash doubled, line breaks and
  // tabs as escapes.
  std::string out;
  // Backslashes added by the first loop are doubled here too: "$" in a path is written as two
  // backslashes and "$", and one literal backslash ends up as four.
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> deep_link_urls(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  const std::string prefix = fmt::format("{}:", kDeepLinkScheme);
  for (const auto& a : argv) {
    // A bare "vantrel:" is exactly as long as the prefix and is dropped, since it names nothing to
    // open.
    if (a.size() <= prefix.size()) continue;
    std::string head = a.substr(0, prefix.size());
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    // Only the copied head was lowered; the URL goes out as typed, because its path and query may
    // depend on letter case.
    if (head == prefix) out.push_back(a);
  }
  return out;
}

void DeepLinks::deliver(const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  current_ = urls;
  if (emit_) emit_(urls);
}

boost::json::value DeepLinks::current() const {
  if (!current_) return nullptr;
  boost::json::array a;
  for (const auto& u : *current_) a.emplace_back(u);
  return a;
}

std::string desktop_entry_text(const fs::path& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={0}\n"
      "Comment={1}\n"
      "Exec={2} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{3};\n"
      "{4}\n",
      kProductName, kPackageDescription, exec_argument(executable.string()), kDeepLinkScheme, kMarker);
}

SchemeInstall install_scheme_handler(const fs::path& applications_dir, const fs::path& executable) {
  const fs::path file = applications_dir / std::string(kEntryName);
  const std::string want = desktop_entry_text(executable);
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as existing;
  // following it would make the name look free.
  bool exists = fs::exists(fs::symlink_status(file, ec));
  SchemeInstall result = SchemeInstall::Written;
  if (exists) {
    if (fs::is_symlink(fs::symlink_status(file, ec))) return SchemeInstall::ForeignEntryKept;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string have = s.str();
    // A file that cannot be read gives empty text, which has no marker, so it is kept as foreign
    // too.
    if (have.find(std::string(kMarker)) == std::string::npos) return SchemeInstall::ForeignEntryKept;
    if (have == want) result = SchemeInstall::AlreadyCurrent;
  }
  if (result == SchemeInstall::Written) {
    // 0644 like any desktop entry; a link put at the name since the look above is replaced, not
    // written through.
    platform::AtomicFileOptions options;
    options.mode = 0644;
    options.links = platform::LinkPolicy::ReplaceLink;
    auto written = platform::replace_file(file, want, options);
    if (!written && written.error().step != platform::FileWriteStep::SyncDirectory) return SchemeInstall::Failed;
  }
  const std::string type = fmt::format("x-scheme-handler/{}", kDeepLinkScheme);
  // Reached for AlreadyCurrent as well, so a missing default is set again even when the file needs
  // no change.
  GAppInfo* current = g_app_info_get_default_for_type(type.c_str(), FALSE);
  // The id belongs to the app info, so it is compared before the reference is dropped. A handler
  // without an id counts as someone else's.
  bool ours_or_none = !current || std::string_view(g_app_info_get_id(current) ? g_app_info_get_id(current) : "") ==
                                      kEntryName;
  if (current) g_object_unref(current);
  // From here on the result speaks only of the file; whether the default could be set is not
  // reported.
  if (!ours_or_none) return result;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (!info) return result;
  g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), nullptr);
  g_object_unref(info);
  return result;
}

}  // namespace vevodaz::desktop
