// One capture: a record stream on one source, and the library's thread that hands its data to the
// caller's callback in blocks of steady size.
#pragma once

#include "Bass.h"
#include "ByteRing.h"
#include "Channel.h"
#include "PulseConnection.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pelvaro::audio {

class Capture final : public Channel, private PulseConnection::ViewWatcher {
public:
    static constexpr ChannelKind kKind = ChannelKind::Capture;

    // Connects a record stream to the source of `input`, staying on it: when the source vanishes,
    // or the input's port (when it names one) is unplugged, the capture ends. Answers null when the
    // stream does not come up by `deadline`. No callback comes before Begin(). Not on the loop
    // thread; the loop lock must not be held.
    static std::shared_ptr<Capture> Open(std::shared_ptr<PulseConnection> connection,
                                         const InputId& input, std::uint32_t frameRate,
                                         std::uint32_t channels, BassRecordCallback callback,
                                         void* user, PulseConnection::Deadline deadline);

    ~Capture() override;

    // Starts the capture thread; the callback receives `handle`.
    void Begin(BassHandle handle);

    // Ends the capture. When it returns, no callback is running or will come, and the stream is
    // gone. Idempotent. Not on the capture thread; the loop lock must not be held.
    void Stop();

    ChannelKind Kind() const override { return kKind; }
    bool IsActive() override;

    // Bytes of server data that did not fit into the ring because the callback fell behind.
    std::uint64_t DroppedBytes();

    // Why it ended: kEndRunning while it runs, then the first cause. Any thread.
    std::uint32_t EndReason() const { return endReason_.load(std::memory_order_acquire); }

private:
    Capture(std::shared_ptr<PulseConnection> connection, InputId input, std::uint32_t frameRate,
            std::uint32_t channels, BassRecordCallback callback, void* user);

    static void OnStreamState(pa_stream* stream, void* self);
    static void OnRead(pa_stream* stream, std::size_t bytes, void* self);
    void Run(BassHandle handle);
    void OnViewChanged() override;  // loop thread
    void EndStream(std::uint32_t reason);  // loop lock held
    void CloseStream();  // loop lock held
    bool End(std::uint32_t reason);  // answers whether this was the first cause

    const std::shared_ptr<PulseConnection> connection_;
    const InputId input_;
    const std::size_t frameBytes_;
    const std::size_t blockBytes_;
    const BassRecordCallback callback_;
    void* const user_;

    pa_stream* stream_ = nullptr;  // guarded by the loop lock

    std::mutex mutex_;  // guards the members below; taken inside the loop lock, never around it
    std::condition_variable wake_;
    ByteRing ring_;
    std::uint64_t droppedBytes_ = 0;
    bool streamEnded_ = false;    // the server's side has ended: deliver what is left, then stop
    bool stopRequested_ = false;  // Stop() was called: deliver nothing more
    bool running_ = false;        // the capture thread is delivering

    std::atomic<std::uint32_t> endReason_{kEndRunning};
    bool begun_ = false;  // guarded by the loop lock: Begin() was called

    std::thread thread_;
};

}  // namespace pelvaro::audio
