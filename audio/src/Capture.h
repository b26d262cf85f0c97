// One capture: a record stream on one source, whose data the loop thread hands to the caller's
// callback in blocks of steady size.
#pragma once

#include "Bass.h"
#include "Channel.h"
#include "PulseConnection.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelvaro::audio {

// The callback runs on the library's loop thread inside libpulse's read callback, with the loop lock
// held, straight from the server's fragment where it is one whole block, from one staging block
// otherwise. So no thread is woken per block and nothing is copied twice; and since Stop() takes
// the same lock to detach the stream, no callback runs or comes once it returns. While the callback
// is late, the server holds the data.
class Capture final : public Channel {
public:
    static constexpr ChannelKind kKind = ChannelKind::Capture;

    // Connects a record stream to the source named `sourceName`, staying on it: when it vanishes,
    // the capture ends. Answers null when the stream does not come up by `deadline`. No callback
    // comes before Begin(). Not on the loop thread; the loop lock must not be held.
    static std::shared_ptr<Capture> Open(std::shared_ptr<PulseConnection> connection,
                                         const std::string& sourceName, std::uint32_t frameRate,
                                         std::uint32_t channels, BassRecordCallback callback,
                                         void* user, PulseConnection::Deadline deadline);

    ~Capture() override;

    // From now on the callback receives the data, with `handle`.
    void Begin(BassHandle handle);

    // Ends the capture. When it returns, no callback is running or will come, and the stream is
    // gone. Idempotent. Not inside the callback; the loop lock must not be held.
    void Stop();

    ChannelKind Kind() const override { return kKind; }
    bool IsActive() override { return running_.load(std::memory_order_acquire); }

    // Why it ended: kEndRunning while it runs, then the first cause. Any thread.
    std::uint32_t EndReason() const { return endReason_.load(std::memory_order_acquire); }

private:
    Capture(std::shared_ptr<PulseConnection> connection, std::uint32_t frameRate,
            std::uint32_t channels, BassRecordCallback callback, void* user);

    static void OnStreamState(pa_stream* stream, void* self);
    static void OnRead(pa_stream* stream, std::size_t bytes, void* self);
    // The rest of the stream's data, or `count` bytes of silence for a hole (`data` null).
    // False once the callback has answered zero.
    bool Consume(const std::uint8_t* data, std::size_t count);
    bool Deliver(const std::uint8_t* block, std::size_t count);
    void Finish(std::uint32_t reason);  // ends it by itself: told, and the server stops sending
    void CloseStream();                 // loop lock held
    bool End(std::uint32_t reason);     // answers whether this was the first cause

    const std::shared_ptr<PulseConnection> connection_;
    const std::size_t frameBytes_;
    const std::size_t blockBytes_;
    const BassRecordCallback callback_;
    void* const user_;

    // Guarded by the loop lock.
    pa_stream* stream_ = nullptr;
    BassHandle handle_ = 0;  // nonzero once begun
    bool delivering_ = false;
    std::vector<std::uint8_t> staging_;  // a block being gathered from pieces
    std::size_t staged_ = 0;

    std::atomic<bool> running_{false};
    std::atomic<std::uint32_t> endReason_{kEndRunning};
};

}  // namespace pelvaro::audio
