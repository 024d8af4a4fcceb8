// On which file system each library folder lies, as the diagnostic report
// names it: the rows of the process's mount table and the one that holds a
// folder. Nothing here touches the disk, so a hung share costs nothing more.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavro::diagnostics {

struct MountRow {
  std::string mount_point;
  std::string options;  // the file system type, then the mount's options: "ext4, rw, relatime"
  std::string device;
};

// The rows of the text of /proc/self/mountinfo, in its order; lines that do
// not parse are skipped. Octal escapes (\040 for a blank) are decoded.
std::vector<MountRow> mount_table(std::string_view mountinfo);

// The device as the report shows it: the user part of a network share's
// device ("//user@server/share", "user@host:/path") becomes "…".
std::string shown_device(std::string_view device);

// "{options}, mounted at {mount point} from {device}" for the row with the
// longest mount point holding the folder (the later of equal ones; for "/",
// the "/System/Volumes/Data" row when there is one, as on a carried-over Mac
// layout); "network share (UNC path)" for a folder written \\server\share
// that no row holds; otherwise "not found in the mount table". Folders are
// matched by path components alone.
std::string filesystem_text(std::string_view folder, const std::vector<MountRow>& rows);

}  // namespace kavro::diagnostics
