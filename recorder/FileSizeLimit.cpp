/*
 * Reads the soft RLIMIT_FSIZE, treating a failed query like an unlimited one, and ignores SIGXFSZ
 * so oversized writes fail instead.
 */
#include "FileSizeLimit.h"

#include <csignal>

#include <sys/resource.h>

namespace recorder {

std::uint64_t FileSizeLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kNoFileSizeLimit;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

void AnswerFileSizeLimit()
{
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace recorder
