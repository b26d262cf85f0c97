// The one place that turns a handle into a channel or refuses it.
#pragma once

#include "Bass.h"
#include "Channel.h"

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pelvaro::audio {

// Hands out 32-bit handles from a counter: never 0, never reused. When the counter is spent, no new
// channel gets a handle. Thread-safe.
class HandleTable {
public:
    // `lastHandle` is the handle counted as already given out (tests start near the end).
    explicit HandleTable(BassHandle lastHandle = 0) : lastHandle_(lastHandle) {}

    // Files `channel` under a fresh handle; answers 0 when none is left.
    BassHandle Add(std::shared_ptr<Channel> channel);

    // The channel of `handle` when it is filed and of `kind`; otherwise null.
    std::shared_ptr<Channel> Find(BassHandle handle) const;
    std::shared_ptr<Channel> Find(BassHandle handle, ChannelKind kind) const;

    // Removes and answers the channel of `handle` when it is filed and of `kind`; otherwise null.
    std::shared_ptr<Channel> Take(BassHandle handle, ChannelKind kind);

    // Every channel of `kind`, left filed.
    std::vector<std::shared_ptr<Channel>> All(ChannelKind kind) const;

    // Removes and answers every channel of `kind`, with its handle.
    std::vector<std::pair<BassHandle, std::shared_ptr<Channel>>> TakeAll(ChannelKind kind);

private:
    mutable std::mutex mutex_;
    std::map<BassHandle, std::shared_ptr<Channel>> channels_;
    BassHandle lastHandle_;
    bool spent_ = lastHandle_ == std::numeric_limits<BassHandle>::max();
};

// Typed look-up on top of the table.
template <class T>
std::shared_ptr<T> FindAs(const HandleTable& table, BassHandle handle) {
    return std::static_pointer_cast<T>(table.Find(handle, T::kKind));
}

template <class T>
std::shared_ptr<T> TakeAs(HandleTable& table, BassHandle handle) {
    return std::static_pointer_cast<T>(table.Take(handle, T::kKind));
}

}  // namespace pelvaro::audio
