// The take files in the user's cache folder: one file per take, so that a take outlives the process
// that recorded it. A take file is held with a lock for as long as a program holds its take; one whose
// lock is free was left by a program that ended without discarding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace recorder {

// "$XDG_CACHE_HOME/pelvaro", else "$HOME/.cache/pelvaro" (a relative XDG_CACHE_HOME is ignored, as
// the base directory rules say); empty when neither can be had.
std::string DefaultTakeFolder();

// Opens `folder`, making it (and its parent, where missing) with mode 0700. The folder itself is
// never reached through a symbolic link and must belong to this user; its mode is set to 0700. The
// answer is a descriptor of the folder, or -1, also where the file system does not keep that mode.
int OpenTakeFolder(const std::string& folder);

// A take file just made: its descriptor (read and write, locked) and its name in the folder.
struct NewTakeFile {
    int fd = -1;
    std::string name;
};

// Makes a new take file in the folder `folderFd`, mode 0600, created exclusively and never through a
// link, named after `startedMs` (milliseconds since the Unix epoch), and locked before any other
// program can find it under its name: it is made unnamed and then linked in where the file system can,
// else made under a name no take has, locked and renamed. fd -1 on failure, leaving no file behind; also
// where the file system does not keep the mode 0600 (it would let others read the take).
NewTakeFile CreateTakeFile(int folderFd, std::int64_t startedMs);

// A take file found in the folder, by the start its name tells.
struct TakeFileName {
    std::string name;
    std::int64_t startedMs = 0;
};

// The take files in the folder `folderFd`, newest first. Names of any other form are left out.
std::vector<TakeFileName> ListTakeFiles(int folderFd);

// What a take file left by a program that ended holds, as the next start judges it.
enum class LeftTakeState {
    Playable,    // a WAV or RF64 file of 16-bit PCM with at least one frame, whatever chunks precede its sound
    Empty,       // not a frame in it: a header without sound, or not one byte ever written back (a power
                 // cut before its first sync leaves the file empty or all zeros); it goes
    Unreadable,  // anything else: left as it is, for whoever made it to look at
};

struct LeftTakeVerdict {
    LeftTakeState state = LeftTakeState::Unreadable;
    // Where Playable: the sound's place in the file, its length in whole frames and its format.
    std::uint64_t dataOffset = 0;
    std::uint64_t dataBytes = 0;
    std::uint64_t frames = 0;
    std::uint32_t frameRate = 0;
    std::uint16_t channels = 0;
};

// Reads `length` bytes at `offset` of a file into `into`; false where they cannot be read in full.
using FileReader = std::function<bool(std::uint64_t offset, void* into, std::size_t length)>;

// Judges a left take file of `length` bytes read through `read`: a RIFF/WAVE or an RF64 file (its
// sizes in the ds64 chunk, its first) with a "fmt " chunk of 16-bit PCM and a "data" chunk that lies
// inside `length`.
LeftTakeVerdict JudgeLeftTake(const FileReader& read, std::uint64_t length);
// The same for the `length` bytes at `bytes`.
LeftTakeVerdict JudgeLeftTake(const std::uint8_t* bytes, std::uint64_t length);

// Removes the take file `name` from the folder for good: the folder is synced after, so that a power cut
// cannot bring the name back. False when it could not be removed.
bool RemoveTakeFile(int folderFd, const std::string& name);

// Opens the take file `name` for reading and writing and takes its lock. -1 when it is no regular
// file of this user, a link, or its lock is held by a program that runs.
int OpenLeftTakeFile(int folderFd, const std::string& name);

}  // namespace recorder
