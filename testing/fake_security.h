// A look-alike of macOS's "security" tool for the Keychain store's tests: the generic-password
// commands Claude Code's logins need, kept in files under a state folder, with knobs for the
// tool's failures.
//
//   FakeSecurity security(home_.path() / "security");
//   KeychainOptions options{.program = security.program().string()};
//   security.get("alice", "Claude Code-credentials");   // what a write stored
//   security.fail_with(36);                         // every later call exits 36 (locked)
//   security.calls();                               // what each call was given
//
// Commands: find-generic-password -a A -s S [-w] (prints the password and a line feed, or its
// hexadecimal form when `print_hex`; exit 44 when missing), add-generic-password [-U] -a A -s S
// (-X HEX | -w PASSWORD), delete-generic-password -a A -s S (exit 44 when missing), and "-i", which
// reads one command line per input line, words split at blanks or quoted with double quotes. The
// real tool's "-i" cuts a line longer than 4032 bytes; so does this one (the rest is lost). Needs
// /usr/bin/perl.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vevodaz::testing {

class FakeSecurity {
 public:
  // Writes the program into `state_dir` (created); items and call records live there too.
  explicit FakeSecurity(std::filesystem::path state_dir);

  const std::filesystem::path& program() const { return program_; }

  // The password stored for an item; none when there is no such item.
  std::optional<std::string> get(std::string_view account, std::string_view service) const;

  // Every later call exits with `code` before doing anything (reading no input); 0 undoes it.
  void fail_with(int code) const;
  // Every later call hangs until it is killed.
  void hang(bool on) const;
  // find-generic-password prints passwords in hexadecimal.
  void print_hex(bool on) const;
  // find-generic-password prints exactly `text` (and exits 0) instead of looking anything up.
  void print_raw(std::optional<std::string> text) const;

  // One record per call, in order: the arguments and, for "-i", the input lines.
  struct Call {
    std::vector<std::string> args;
    std::vector<std::string> input_lines;
  };
  std::vector<Call> calls() const;

 private:
  void flag(std::string_view name, std::optional<std::string> content) const;
  std::filesystem::path state_;
  std::filesystem::path program_;
};

}  // namespace vevodaz::testing
