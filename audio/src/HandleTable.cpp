/*
 * Files shared channels in a mutex-guarded ordered map under handles counted up from
 * `lastHandle_`, so every look-up, removal and sweep runs under one lock. `Find` with a kind and
 * `Take` refuse a handle whose channel is of another kind, answering null just as for an unknown
 * handle. `TakeAll` hands back each handle with its channel, so the caller can still tell which
 * handles it removed.
 */
#include "HandleTable.h"

#include <limits>

namespace pelvaro::audio {

BassHandle HandleTable::Add(std::shared_ptr<Channel> channel) {
    std::lock_guard lock(mutex_);
    // A null channel gets no handle and uses up no number. Once the table is spent, every later
    // call answers 0.
    if (!channel || spent_) return 0;
    const BassHandle handle = ++lastHandle_;
    // Giving out the type's maximum marks the table spent, so the counter never wraps round to 0
    // or to a handle still filed.
    spent_ = handle == std::numeric_limits<BassHandle>::max();
    channels_.emplace(handle, std::move(channel));
    return handle;
}

std::shared_ptr<Channel> HandleTable::Find(BassHandle handle) const {
    std::lock_guard lock(mutex_);
    const auto it = channels_.find(handle);
    return it == channels_.end() ? nullptr : it->second;
}

std::shared_ptr<Channel> HandleTable::Find(BassHandle handle, ChannelKind kind) const {
    // The one-argument `Find` takes the lock itself; the kind is checked afterwards on the shared
    // pointer it returned.
    auto channel = Find(handle);
    return channel && channel->Kind() == kind ? channel : nullptr;
}

std::shared_ptr<Channel> HandleTable::Take(BassHandle handle, ChannelKind kind) {
    std::lock_guard lock(mutex_);
    const auto it = channels_.find(handle);
    if (it == channels_.end() || it->second->Kind() != kind) return nullptr;
    auto channel = std::move(it->second);
    channels_.erase(it);
    return channel;
}

std::vector<std::shared_ptr<Channel>> HandleTable::All(ChannelKind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Channel>> found;
    for (const auto& [handle, channel] : channels_) {
        if (channel->Kind() == kind) found.push_back(channel);
    }
    return found;
}

std::vector<std::pair<BassHandle, std::shared_ptr<Channel>>> HandleTable::TakeAll(ChannelKind kind) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<BassHandle, std::shared_ptr<Channel>>> taken;
    for (auto it = channels_.begin(); it != channels_.end();) {
        if (it->second->Kind() == kind) {
            taken.emplace_back(it->first, std::move(it->second));
            // `erase` answers the next element, so the loop moves on without touching the erased
            // node.
            it = channels_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

}  // namespace pelvaro::audio
