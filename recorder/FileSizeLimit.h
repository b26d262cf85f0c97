// The largest file the system lets this process write (ulimit -f, a service's LimitFSIZE).
#pragma once

#include <cstdint>

namespace recorder {

inline constexpr std::uint64_t kNoFileSizeLimit = ~std::uint64_t{0};

// The soft file size limit in bytes, as it stands now; kNoFileSizeLimit without one. Any thread.
std::uint64_t FileSizeLimit();

// Makes a write or a reservation past the file size limit answer EFBIG, which the caller can tell,
// instead of ending the process with SIGXFSZ. Once, before anything writes files: the sound server's
// client library sizes its shared memory at its start.
void AnswerFileSizeLimit();

}  // namespace recorder
