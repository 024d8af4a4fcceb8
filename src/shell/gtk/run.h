// The program's entry into the desktop shell (GTK 3 + WebKitGTK).
#pragma once

namespace kavro::shell::gtk {

// Builds the shell's context from the embedded configuration and interface,
// runs the setup hook, opens the window "main" and runs the event loop until
// the window closes; the process ends inside. `--automation` (for tests only)
// lets WebKitWebDriver drive the window.
//
// One program runs per data folder: a start on a folder that a living
// program holds asks that program to show its window and exits with status
// 0, or, when it cannot be reached, writes "Kavro is already running." on
// standard error and exits with status 1; either way it touches nothing in
// the folder.
//
// Exits with status 101 when the context cannot be built (one line on
// standard error) or when running fails, including a failed setup hook:
// "error while running Kavro: " and the error, and no window opens.
void run(int argc, char** argv);

}  // namespace kavro::shell::gtk
