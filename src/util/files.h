// Opening the files the program only reads, whatever lies at their path now:
// photos, sidecars, images the user chose, derivative files. A named pipe
// without a writer makes an ordinary open wait for ever, and a device or
// socket is no photo either, so every such open goes through here.
//
// Thread-safety: pure, apart from the file system.
#pragma once

#include <filesystem>
#include <system_error>

namespace kavro::util::files {

// The error of an open that found a named pipe, a socket or a device where a
// file should be; its message is "Not a regular file".
std::error_code not_a_regular_file();

// Opens `path` (symbolic links followed) read-only without ever blocking on
// what lies there, and keeps it only when it is a regular file: a directory
// gives EISDIR, anything else not_a_regular_file(). Success: the descriptor,
// close-on-exec, with blocking reads, owned by the caller. Failure: -1 and
// `error` set (the operating system's error, or one of those two).
int open_regular_file(const std::filesystem::path& path, std::error_code& error);

}  // namespace kavro::util::files
