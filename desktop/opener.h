// Opener: hands a URL to the desktop's default handler, the way the page's links and sign-in use it.
//
//   Opener opener(std::string(configured_opener()));      // "xdg-open" unless the build says otherwise
//   if (auto r = opener.open_url("https://example.com", std::nullopt); !r) reply_error(r.error());
//
// The URL must be in the opener's scope (mailto:, tel:, http://, https://). The program is always
// the build's configured one: a page may name it in "with" but never choose another. The URL is
// passed as one argument of an argv, never through a shell.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vevodaz::desktop {

class Opener {
 public:
  // Starts argv[0] (searched on PATH) with the remaining arguments, without waiting for it.
  using Spawn = std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)>;

  explicit Opener(std::string program, Spawn spawn = spawn_detached);

  [[nodiscard]] std::expected<void, std::string> open_url(const std::string& url,
                                                          const std::optional<std::string>& with) const;

  // "the opener <with> is not allowed: only <program> may open urls"
  std::string program_refusal(const std::string& with) const;

  static std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

 private:
  std::string program_;
  Spawn spawn_;
};

}  // namespace vevodaz::desktop
