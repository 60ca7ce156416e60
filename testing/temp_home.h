// TempHome: a fresh, private home directory for one test.
//
//   TEST(Settings, Defaults) {
//     vevodaz::testing::TempHome home;            // sets VEVODAZ_TEST_HOME, HOME, XDG_*, LANGUAGE=en
//     auto dir = home.path() / ".vantrel";
//   }                                             // environment restored, directory removed
//
// Or derive a fixture from TempHomeTest and use `home_`. Tests never touch the real home.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vevodaz::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return root_; }
  // Writes `bytes` to `relative` under the home, creating parent folders; returns the full path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const;

  // Sets or removes an environment variable until the home goes away (then its value from before
  // the home is back). PATH, SHELL and the tools' own variables (CODEX_HOME, NVM_DIR, ...) are
  // always saved: the home clears the tools' variables and leaves PATH and SHELL as they were.
  void set_env(const std::string& name, const std::string& value);
  void unset_env(const std::string& name);

 private:
  void save_env(const std::string& name);

  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

class TempHomeTest : public ::testing::Test {
 protected:
  TempHome home_;
};

// Reads a whole file as bytes; empty optional when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// Permission bits (mode & 07777) of a path, not following a final link.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace vevodaz::testing
