/*
 * Builds paths under the data directory and decides which profile files are written, which are
 * read and which one wins. target_paths() walks a fixed profile list and drops repeats by resolved
 * directory, config_path() picks one file by asking the disk, and read_paths() puts that pick
 * ahead of the other existing targets. No state is kept between calls, so a list and an index from
 * separate calls agree only while the disk stays unchanged. The error helpers recognise a bad
 * profile by its message prefix.
 */
#include "engine/tools/dsh_config/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "engine/formats/text/utf8.h"
#include "engine/tools/dsh_config/item_splice.h"

namespace vevodaz::dsh_config {
namespace {

// The order counts: target_paths() returns files in it, and of two profiles sharing a directory
// the earlier one is kept.
constexpr std::array<std::string_view, 4> kProfiles = {"web", "desktop", "headless", "acp"};

// The path's identity for finding two targets in one directory: its parent made canonical, joined
// with its file name; the path itself when that cannot be done.
std::filesystem::path identity(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return path;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(parent, ec);
  // canonical() needs an existing directory, so a profile directory not yet created is identified
  // by its unresolved path.
  if (ec) return path;
  return canonical / path.filename();
}

std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : p) {
    std::string s = part.native();
    // A trailing separator yields an empty part, dropped here. A leading "." is kept, so "./a"
    // differs from "a", while "a/./b/" equals "a/b".
    if (s.empty() || (s == "." && !first)) continue;
    out.push_back(std::move(s));
    first = false;
  }
  return out;
}

// Matches on the prefix, which survives an appended path: passing one error through
// with_profile_path() twice would append two paths.
bool is_invalid_yaml(const AppError& error) {
  const auto* config = error.as<AppError::Config>();
  return config != nullptr && std::string_view(config->text).starts_with(kInvalidProfileYaml);
}

}  // namespace

std::filesystem::path profile_path(std::string_view name) {
  return data_dir() / "profiles" / std::string(name) / std::string(kProfileFileName);
}

std::filesystem::path home_patch_path() { return data_dir() / std::string(kProfileFileName); }
std::filesystem::path credentials_path() { return data_dir() / std::string(kCredentialsFileName); }
std::filesystem::path receipt_path() { return data_dir() / std::string(kReceiptFileName); }

std::string profile_name(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  std::string name = parent.filename().native();
  if (name.empty() || !formats::text::is_valid_utf8(name)) return "profile";
  return name;
}

bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::filesystem::path> target_paths() {
  std::vector<std::filesystem::path> out;
  std::vector<std::filesystem::path> seen;
  for (std::string_view name : kProfiles) {
    std::filesystem::path p = profile_path(name);
    if ((name == "headless" || name == "acp") && !file_exists(p)) continue;
    std::filesystem::path id = identity(p);
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(std::move(id));
    out.push_back(std::move(p));
  }
  return out;
}

std::filesystem::path config_path() {
  for (std::string_view name : {std::string_view("web"), std::string_view("desktop")}) {
    std::filesystem::path p = profile_path(name);
    if (file_exists(p)) return p;
  }
  // web and desktop were just found missing, so this pass is what reaches headless and acp.
  for (const auto& p : target_paths()) {
    if (file_exists(p)) return p;
  }
  return profile_path("web");
}

std::vector<std::filesystem::path> read_paths() {
  std::filesystem::path authoritative = config_path();
  std::vector<std::filesystem::path> out{authoritative};
  for (const auto& p : target_paths()) {
    // The list already starts with the authoritative file, which target_paths() normally returns
    // too; this check keeps it from being read twice.
    bool taken = std::any_of(out.begin(), out.end(), [&](const auto& q) { return same_path(p, q); });
    if (taken || !file_exists(p)) continue;
    out.push_back(p);
  }
  return out;
}

std::size_t authoritative_index(const std::vector<std::filesystem::path>& paths) {
  std::filesystem::path authoritative = config_path();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (same_path(paths[i], authoritative)) return i;
  }
  return 0;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

AppError with_profile_path(AppError error, const std::filesystem::path& path) {
  if (!is_invalid_yaml(error)) return error;
  return AppError::config(error.as<AppError::Config>()->text + " (" + path_display(path) + ")");
}

AppError name_invalid_profile(AppError error, const std::vector<std::filesystem::path>& paths,
                              const std::vector<std::string>& texts) {
  if (!is_invalid_yaml(error)) return error;
  std::size_t n = std::min(paths.size(), texts.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Other files, such as the credentials, may travel in the same lists; a broken one must not be
    // blamed as a profile.
    if (paths[i].filename() != kProfileFileName) continue;
    auto parsed = entries(texts[i]);
    // Returns the error of this fresh parse, not the one passed in, so message and path describe
    // the same file.
    if (!parsed && is_invalid_yaml(parsed.error())) return with_profile_path(std::move(parsed).error(), paths[i]);
  }
  return error;
}

}  // namespace vevodaz::dsh_config
