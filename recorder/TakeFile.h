// The take files in the user's cache folder: one file per take, so that a take outlives the process
// that recorded it. A take file is held with a lock for as long as a program holds its take; one whose
// lock is free was left by a program that ended without discarding it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace recorder {

// "$XDG_CACHE_HOME/pelvaro", else "$HOME/.cache/pelvaro" (a relative XDG_CACHE_HOME is ignored, as
// the base directory rules say); empty when neither can be had.
std::string DefaultTakeFolder();

// Opens `folder`, making it (and its parent, where missing) with mode 0700. The folder itself is
// never reached through a symbolic link and must belong to this user; its mode is set to 0700. The
// answer is a descriptor of the folder, or -1.
int OpenTakeFolder(const std::string& folder);

// A take file just made: its descriptor (read and write, locked) and its name in the folder.
struct NewTakeFile {
    int fd = -1;
    std::string name;
};

// Makes a new take file in the folder `folderFd`, mode 0600, created exclusively and never through a
// link, named after `startedMs` (milliseconds since the Unix epoch), and locks it. fd -1 on failure,
// leaving no file behind.
NewTakeFile CreateTakeFile(int folderFd, std::int64_t startedMs);

// A take file found in the folder, by the start its name tells.
struct TakeFileName {
    std::string name;
    std::int64_t startedMs = 0;
};

// The take files in the folder `folderFd`, newest first. Names of any other form are left out.
std::vector<TakeFileName> ListTakeFiles(int folderFd);

// Opens the take file `name` for reading and writing and takes its lock. -1 when it is no regular
// file of this user, a link, or its lock is held by a program that runs.
int OpenLeftTakeFile(int folderFd, const std::string& name);

}  // namespace recorder
