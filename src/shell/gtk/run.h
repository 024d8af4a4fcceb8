// The program's entry into the desktop shell (GTK 3 + WebKitGTK).
#pragma once

namespace kavro {

// Builds the shell's context from the embedded configuration and interface,
// runs the setup hook, opens the window "main" and runs the event loop until
// the window closes; the process ends inside. `--automation` (for tests only)
// lets WebKitWebDriver drive the window.
//
// Exits with status 101 when the context cannot be built (one line on
// standard error) or when running fails, including a failed setup hook:
// "error while running Kavro: " and the error, and no window opens.
void run(int argc, char** argv);

}  // namespace kavro
