// What can go wrong under a take file while a take is held.
#pragma once

namespace recorder {

// Why the take file can no longer be trusted with the take. Once a fault is noted it stays until the
// take is discarded. WriteFailed leaves the take going on in memory (as far as the memory check
// allows); the others end it where the file stopped holding it.
enum class StorageFault {
    None,
    WriteFailed,  // the disk refused what was written: an I/O error, or no room on a file system that
                  // reserves nothing (NFS, ZFS, a thin volume)
    FileCut,      // the take file is shorter than what was written: another program cut it, or its
                  // pages could not be read back (SIGBUS)
    SizeLimit,    // the file size limit (ulimit -f, LimitFSIZE) stops the take file from growing
};

}  // namespace recorder
