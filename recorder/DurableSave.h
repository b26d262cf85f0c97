// Saving a block of bytes as a file so that no failure destroys what was there: the bytes go to a new
// file beside the target, flushed with every error checked, and only then take the target's name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace recorder {

// The outcome of a save: empty `error` on success or when cancelled, otherwise the system's reason
// with the file name.
struct SaveResult {
    bool ok = false;
    bool cancelled = false;
    std::string error;
    // The system's error number behind `error`; 0 without one.
    int errorNumber = 0;
    // What was to be saved could not be read in full (see MappingGuard): nothing was saved.
    bool unreadable = false;
};

// Told between the chunks of a save how many of `total` bytes are written; answering false cancels
// the save. Called on the thread that saves.
using SaveProgress = std::function<bool(std::uint64_t written, std::uint64_t total)>;

// Writes `length` bytes from `bytes` to `path` through a new file beside it (unnamed until every byte
// is written and flushed, where the file system allows), renamed over `path` only then; every error
// of the flush fails the save. The writes are paced so that the progress follows the device, not
// the page cache. A link as `path` is followed: the file it names is replaced, keeping its mode. A
// failure or a cancel through `progress` leaves an existing file as it was and no new file behind.
// The bytes are only read.
SaveResult SaveDurably(const std::string& path, const std::uint8_t* bytes, std::uint64_t length,
                       const SaveProgress& progress = {});

// One stretch of the bytes a save writes.
struct SavePiece {
    const std::uint8_t* bytes = nullptr;
    std::uint64_t length = 0;
};
// The same for the pieces one after another, as one file: the progress counts over all of them.
SaveResult SaveDurably(const std::string& path, const std::vector<SavePiece>& pieces,
                       const SaveProgress& progress = {});

}  // namespace recorder
