// The desktop application's life from entry to end.
//
//   int main(int argc, char** argv) { vevodaz::desktop::run(argc, argv); }
//
// Order: the first launch takes the single-instance lock and listens at once; a later launch hands
// its arguments over and ends with status 0, or ends with status 1 and a line on standard error when
// the running instance does not take them (it never opens the database); the application context
// is built on a thread with an 8 MiB stack (status 101 if that fails); the window opens; the setup
// step opens the tool-access port, installs the tray and starts resuming the local route on the
// blocking pool; launches handed over during start-up are delivered once the window exists; then
// the main loop runs. The process ends when the loop does, with the loop's exit
// status, without running static destructors under pool threads that may still be inside a tool
// operation. "--automation" lets WebKitWebDriver drive the window (tests).
#pragma once

namespace vevodaz::desktop {

[[noreturn]] void run(int argc, char** argv);

}  // namespace vevodaz::desktop
