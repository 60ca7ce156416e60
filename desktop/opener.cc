/*
 * Checks a URL against the access list, then the named program against the configured one, and
 * starts that program with the URL as its one argument. A refusal or a failed start comes back as
 * the error text.
 */
#include "desktop/opener.h"

#include <glib.h>

#include <fmt/format.h>

#include "desktop/access_list.h"

namespace vevodaz::desktop {

Opener::Opener(std::string program, Spawn spawn) : program_(std::move(program)), spawn_(std::move(spawn)) {}

std::string Opener::program_refusal(const std::string& with) const {
  return fmt::format("the opener {} is not allowed: only {} may open urls", with, program_);
}

std::expected<void, std::string> Opener::open_url(const std::string& url,
                                                  const std::optional<std::string>& with) const {
  // The URL is judged first, so a call wrong in both URL and program gets the scope refusal.
  if (!access::opener_url_allowed(url)) return std::unexpected(access::scope_refusal(url));
  if (with && *with != program_) return std::unexpected(program_refusal(*with));
  return spawn_({program_, url});
}

std::expected<void, std::string> Opener::spawn_detached(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  // GLib wants a null-ended array of non-const pointers; these borrow from `argv`, which outlives
  // the call.
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  GError* error = nullptr;
  GPid pid = 0;
  // DO_NOT_REAP_CHILD keeps `pid` valid for the child watch below.
  gboolean ok = g_spawn_async(nullptr, raw.data(), nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL),
                              nullptr, nullptr, &pid, &error);
  if (!ok) {
    std::string text = error ? error->message : "the opener could not be started";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  // Reap the child when it ends, so that no zombie stays behind.
  g_child_watch_add(pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  return {};
}

}  // namespace vevodaz::desktop
