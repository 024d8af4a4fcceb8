// The requests to end the program that come as signals: SIGTERM, which a
// desktop session sends its programs at log-out, and SIGINT (Ctrl-C where
// the program was started from a terminal). Either ends the event loop as
// closing the window does, so that the program stops its jobs and closes its
// catalog before it exits with status 0, instead of dying with the catalog's
// log left beside it.
//
// Thread-safety: call once, on the main thread, before the event loop runs;
// the signals are taken in the loop, never in a handler.
#pragma once

namespace kavro::shell::gtk {

void end_loop_on_stop_signals();

}  // namespace kavro::shell::gtk
