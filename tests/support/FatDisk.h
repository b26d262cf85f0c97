// A FAT32 file system of the tests' own: made in an image file and mounted through FUSE (fusefat), as a
// USB stick of FAT32 is, for as long as the object lives.
#pragma once

#include <string>

namespace pelvaro::test {

class FatDisk {
public:
    // Makes a 64 MiB FAT32 file system in the file `store` and mounts it on the new folder `point`.
    FatDisk(const std::string& store, const std::string& point);
    ~FatDisk();
    FatDisk(const FatDisk&) = delete;
    FatDisk& operator=(const FatDisk&) = delete;

    // Why it could not be mounted; empty when it is.
    const std::string& Why() const { return why_; }
    const std::string& Point() const { return point_; }

private:
    std::string point_;
    std::string why_;
    bool mounted_ = false;
};

// Whether a FUSE mount that cannot be made fails the test rather than skipping it: under CI=true on a
// machine that offers FUSE.
bool FuseRequired();

}  // namespace pelvaro::test
