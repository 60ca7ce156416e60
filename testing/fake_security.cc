/*
 * Generates a Perl program that stands in for the Keychain tool and talks to the test only through
 * files in one state folder. The test sets knob files, which the program looks up afresh on each
 * run; the program stores passwords under items and appends what it was given to calls. The C++
 * side reads both back, so file names and the hexadecimal encoding must agree between the script
 * and the helpers here.
 */
#include "testing/fake_security.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace vevodaz::testing {
namespace {

namespace fs = std::filesystem;

// The arguments are logged, unbuffered, before the hang and exit-code knobs are looked at, so a
// call that is killed or told to fail still leaves its record. Hang wins over exit-code, and
// print-raw wins over the item lookup. With -i each line is logged whole before the cut: a
// 5000-byte line is recorded in full, but only its first 4031 bytes are parsed. The exit code is
// then that of the last line.
constexpr std::string_view kScript = R"PERL(#!/usr/bin/perl
use strict;
use warnings;
my $state = '@STATE@';
sub hx { return unpack('H*', $_[0]); }
sub slurp {
  my ($f) = @_;
  open(my $fh, '<:raw', $f) or return undef;
  local $/;
  my $c = <$fh>;
  close $fh;
  return defined $c ? $c : '';
}
open(my $log, '>>:raw', "$state/calls") or die "calls: $!";
$log->autoflush(1);
print $log "CALL\n";
print $log "arg\t" . hx($_) . "\n" for @ARGV;
if (-e "$state/hang") { while (1) { sleep 1000; } }
my $fail = slurp("$state/exit-code");
if (defined $fail && $fail ne '') { print $log "END\n"; exit(int($fail)); }
binmode STDOUT;
sub item { my ($a, $s) = @_; return "$state/items/" . hx("$a\0$s"); }
sub run_cmd {
  my @w = @_;
  my $cmd = shift @w;
  return 1 unless defined $cmd;
  my %o;
  while (@w) {
    my $x = shift @w;
    if ($x eq '-U') { $o{U} = 1; }
    elsif ($x eq '-w' && $cmd eq 'find-generic-password') { $o{w} = 1; }
    elsif ($x =~ /^-([asXw])$/) { $o{$1} = shift @w; }
  }
  return 1 unless defined $o{a} && defined $o{s};
  if ($cmd eq 'find-generic-password') {
    my $raw = slurp("$state/print-raw");
    if (defined $raw) { print $raw; return 0; }
    my $p = slurp(item($o{a}, $o{s}));
    return 44 unless defined $p;
    if (-e "$state/print-hex") { print hx($p), "\n"; } else { print $p, "\n"; }
    return 0;
  } elsif ($cmd eq 'add-generic-password') {
    my $p;
    if (defined $o{X}) {
      return 1 unless $o{X} =~ /^([0-9a-fA-F]{2})*$/;
      $p = pack('H*', $o{X});
    } else {
      $p = $o{w};
    }
    return 1 unless defined $p;
    mkdir "$state/items";
    open(my $fh, '>:raw', item($o{a}, $o{s})) or return 1;
    print $fh $p;
    close $fh;
    return 0;
  } elsif ($cmd eq 'delete-generic-password') {
    my $f = item($o{a}, $o{s});
    return 44 unless -e $f;
    unlink $f;
    return 0;
  }
  return 1;
}
my $code = 0;
if (@ARGV == 1 && $ARGV[0] eq '-i') {
  binmode STDIN;
  while (my $line = <STDIN>) {
    print $log "in\t" . hx($line) . "\n";
    $line = substr($line, 0, 4031) if length($line) > 4032;
    chomp $line;
    my @w;
    while ($line =~ /\G\s*(?:"([^"]*)"|(\S+))/gc) { push @w, defined $1 ? $1 : $2; }
    $code = run_cmd(@w);
  }
} else {
  $code = run_cmd(@ARGV);
}
print $log "END\n";
exit $code;
)PERL";

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would index outside kDigits. Lowercase with the high digit
  // first matches the script's unpack('H*').
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  // Takes digits in pairs, so "6162" gives "ab"; an odd last digit is dropped, and a pair that
  // does not start with a hexadecimal digit makes stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// program_ is built from state_, so state_ must stay declared first in the class.
FakeSecurity::FakeSecurity(fs::path state_dir) : state_(std::move(state_dir)), program_(state_ / "security") {
  fs::create_directories(state_ / "items");
  std::string script(kScript);
  // 7 is the length of the placeholder, which occurs once in the script.
  script.replace(script.find("@STATE@"), 7, state_.string());
  write_file(program_, script);
  ::chmod(program_.c_str(), 0755);
}

std::optional<std::string> FakeSecurity::get(std::string_view account, std::string_view service) const {
  std::string key(account);
  // The zero byte keeps "ab" + "c" apart from "a" + "bc", and the script joins the two the same
  // way: account "a" with service "b" is the file 610062.
  key.push_back('\0');
  key.append(service);
  std::ifstream in(state_ / "items" / hex_of(key), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// For hang, print-hex and print-raw the file's mere existence is the signal, so empty content
// still switches a knob on; only nullopt removes it.
void FakeSecurity::flag(std::string_view name, std::optional<std::string> content) const {
  const fs::path file = state_ / std::string(name);
  if (content) {
    write_file(file, *content);
  } else {
    std::error_code ec;
    // The error code overload keeps a removal that fails from throwing.
    fs::remove(file, ec);
  }
}

void FakeSecurity::fail_with(int code) const {
  flag("exit-code", code == 0 ? std::nullopt : std::optional<std::string>(std::to_string(code)));
}
void FakeSecurity::hang(bool on) const { flag("hang", on ? std::optional<std::string>("") : std::nullopt); }
void FakeSecurity::print_hex(bool on) const { flag("print-hex", on ? std::optional<std::string>("") : std::nullopt); }
// An empty text differs from none: find-generic-password then prints nothing and exits 0.
void FakeSecurity::print_raw(std::optional<std::string> text) const { flag("print-raw", std::move(text)); }

std::vector<FakeSecurity::Call> FakeSecurity::calls() const {
  std::vector<Call> out;
  std::ifstream in(state_ / "calls");
  std::string line;
  while (std::getline(in, line)) {
    // CALL opens a record and the lines after it fill that record. END is skipped, so a call that
    // never finished is listed too. Values are in hexadecimal, so a line feed inside an argument
    // cannot split a log line.
    if (line == "CALL") {
      out.emplace_back();
    } else if (line.starts_with("arg\t") && !out.empty()) {
      out.back().args.push_back(from_hex(line.substr(4)));
    } else if (line.starts_with("in\t") && !out.empty()) {
      // Logged before the script chomps or cuts the line, so it keeps its line feed and full
      // length.
      out.back().input_lines.push_back(from_hex(line.substr(3)));
    }
  }
  return out;
}

}  // namespace vevodaz::testing
