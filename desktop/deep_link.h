// DeepLinks: "vantrel://" URLs handed to the application, and the scheme's registration on Linux.
//
//   DeepLinks links([&](const auto& urls) { window.emit("deep-link://new-url", urls); });
//   links.deliver(deep_link_urls(argv));     // from our own start or from a second launch
//   links.current();                          // what "plugin:deep-link|get_current" answers
//   install_scheme_handler(exe_path);        // $XDG_DATA_HOME/applications/vantrel.desktop
//
// Only URLs of our own scheme are taken from a command line; every other argument is ignored.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace vevodaz::desktop {

// The arguments that are URLs of the "vantrel" scheme (any letter case of the scheme), in order.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& argv);

class DeepLinks {
 public:
  using Emit = std::function<void(const std::vector<std::string>& urls)>;
  explicit DeepLinks(Emit emit = {}) : emit_(std::move(emit)) {}
  void set_emit(Emit emit) { emit_ = std::move(emit); }

  // Makes `urls` the current ones and tells the page; an empty list changes nothing.
  void deliver(const std::vector<std::string>& urls);
  // The current URLs as a JSON array, or null when none was ever delivered.
  boost::json::value current() const;

 private:
  Emit emit_;
  std::optional<std::vector<std::string>> current_;  // UI thread only
};

// The desktop entry that declares us the handler of "x-scheme-handler/vantrel".
std::string desktop_entry_text(const std::filesystem::path& executable);

// `arg` as one argument of an Exec line, as written in the file: double-quoted with the Exec
// format's escapes, then the key-file escapes every value gets. Any path survives a reader that
// undoes both (GLib's desktop entries: the key file, then shell-like quoting, then field codes).
std::string exec_argument(std::string_view arg);

enum class SchemeInstall { Written, AlreadyCurrent, ForeignEntryKept, Failed };

// Writes "vantrel.desktop" into `applications_dir` when the file is absent or is one we wrote
// (it carries our marker line), never over someone else's entry; then, when no default handler of
// the scheme is set, makes ours the default through the desktop's MIME database.
SchemeInstall install_scheme_handler(const std::filesystem::path& applications_dir,
                                     const std::filesystem::path& executable);

}  // namespace vevodaz::desktop
