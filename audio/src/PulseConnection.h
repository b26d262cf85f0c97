// The library's one connection to the sound server. It owns the libpulse main loop (a thread of the
// library), the context, the subscription to the server's source, card and server events, the
// reconnect after a loss and the current view of the server's sources and cards. The recording side,
// the captures and the playback streams ask it; both sides of the library share it. It answers the
// recording side's calls on sources and cards (SourceServer). A stream of a lost connection fails;
// its owner makes it again on the new one when it is next used. Its parts: the loop, its lock and the
// waits (PulseConnection.cpp), the connect and reconnect (PulseReconnect.cpp), the view kept from the
// server's events (PulseSourceEvents.cpp).
#pragma once

#include "Bass.h"
#include "Guard.h"
#include "LevelWatch.h"
#include "LoopThread.h"
#include "SourceServer.h"
#include "SourceView.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelvaro::audio {

// Every libpulse call on the context or its streams is made with the loop lock held (Lock below),
// or inside libpulse's callbacks, which run on the loop thread with the lock held already. Debug
// builds check this at each call site (CheckLocked) and abort otherwise. Callbacks must not block.
//
// No wait under the lock is open-ended: each has a deadline, and a wait that runs out of it fails
// that call alone. The connection counts as lost only when libpulse says the context failed or
// ended, or when a connect attempt runs out of time; it is then made again in the background.
class PulseConnection final : public SourceServer {
public:
    // Connects to the default server and takes its list of sources; answers null when either is not
    // done by `deadline`. Not on the loop thread.
    static std::shared_ptr<PulseConnection> Connect(Deadline deadline);

    // Stops the reconnect, disconnects, stops the loop thread and frees everything. Every capture
    // and playback must be gone already. Not on the loop thread; the loop lock must not be held.
    ~PulseConnection() override;

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Holds the loop lock for its lifetime.
    class Lock {
    public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        PulseConnection& connection_;
    };

    // Aborts with a message when the calling thread neither holds the loop lock nor runs inside a
    // loop callback. Nothing in release builds.
#ifdef NDEBUG
    void CheckLocked() const {}
#else
    void CheckLocked() const;
#endif

    // The loop lock, for std::lock_guard (SourceServer).
    void lock() override;
    void unlock() override;

    // The following need the loop lock.
    pa_context* Context() const { return context_; }
    bool Good() const override;  // connected, and the view of sources is complete
    bool Reach(Deadline deadline) override;
    // The sources in the server's order, and the server's default source. Empty while not Good().
    const SourceView& View() const override { return view_; }
    bool SetActivePort(const std::string& source, const std::string& port, Deadline deadline) override;
    std::optional<pa_cvolume> ReadVolume(const std::string& source, Deadline deadline) override;
    bool WriteVolume(const std::string& source, const pa_cvolume& volume, Deadline deadline) override;
    bool SetCardProfile(const std::string& card, const std::string& profile, Deadline deadline) override;
    // Whether the server is PipeWire's (it names itself "PulseAudio (on PipeWire ...)"), which maps
    // some channel positions otherwise than PulseAudio.
    bool OnPipeWire() const { return onPipeWire_; }
    // The changes of each source's level by other programs, told from the levels WriteVolume wrote.
    const LevelLedger& Levels() const { return levels_; }
    bool WaitForView(const std::function<bool()>& done, Deadline deadline) override { return WaitFor(done, deadline); }

    // Told on the loop thread, with the loop lock held, after each change of the view; must not
    // block. Added and removed with the loop lock held.
    class ViewWatcher {
    public:
        virtual void OnViewChanged() = 0;
        // Told when the loop has read everything the server sent and sleeps quietly (LoopThread).
        virtual void OnQuiet() {}

    protected:
        ~ViewWatcher() = default;
    };
    void AddWatcher(ViewWatcher* watcher);
    // A timer of the loop, `micros` from now, that outlives a reconnect; StopTimer frees it (and
    // sets it to null) unless it has fired, when its callback must free it with StopTimer.
    pa_time_event* StartTimer(pa_usec_t micros, pa_time_event_cb_t callback, void* user);
    void StopTimer(pa_time_event*& timer);
    void RemoveWatcher(ViewWatcher* watcher);

    // A reading capture holds the loop quiet; a playback stream holds it lively (LoopThread).
    void HoldQuiet() { loop_->HoldQuiet(); }
    void ReleaseQuiet() { loop_->ReleaseQuiet(); }
    void HoldLively() { loop_->HoldLively(); }
    void ReleaseLively() { loop_->ReleaseLively(); }
    bool Quiet() const { return loop_->Quiet(); }

    void Wait();    // until some callback signals; re-check your condition afterwards
    void Signal();  // wakes every Wait()
    // Waits until `done` holds, the connection is lost or `deadline` has passed; answers whether
    // `done` held.
    bool WaitFor(const std::function<bool()>& done, Deadline deadline);
    // Waits until `op` has finished (see WaitFor), then drops it. Answers true when it finished;
    // false for a null `op` (the call was refused), a lost server or a deadline missed.
    bool Await(pa_operation* op, Deadline deadline);
    // Waits until the view holds everything the server reported before this call: two round trips,
    // the first for its events, the second for the answers to what they made the library ask.
    bool Settle(Deadline deadline);
    // Drops the connection as lost and reconnects in the background.
    void Lose();
    // Detaches every callback of `stream`, disconnects and releases it; sets it to null. A stream the
    // server is still making is disconnected once the server has made it.
    void ReleaseStream(pa_stream*& stream);

    // The change count shared by the whole library, and the function told of each change.
    static std::uint32_t Changes();
    // How many times a connection of the library has been made and has taken its first full list.
    static std::uint32_t Connects();
    // Counts a change and tells; any thread, with or without the loop lock. A notify function that
    // throws goes untold, and the count has grown all the same.
    void Bump() noexcept;
    // Sets the function told of changes; when it returns, the previous one is not running.
    // Not with the loop lock held.
    void SetNotify(BassNotifyProc notify, void* user);

private:
    PulseConnection() = default;
    static timeval WallClockIn(pa_usec_t micros);  // a time of the loop's own timers
    bool StartContext(pa_context_flags_t flags);  // a new context, connecting
    void ReleaseContext();
    void MarkLost();
    void ScheduleReconnect();
    void ClearView();
    void RequestSync();
    void RequestSource(std::uint32_t index);
    void RequestServer();
    void RequestCard(std::uint32_t card);
    void RequestCardSources(std::uint32_t card);
    void SyncPartDone();  // one of the answers of the full sync came: finishes it once all have
    void FinishSync();
    void ViewChanged();
    void LoseLater();

    // An exception in one of the connection's callbacks (Guard.h): the connection is dropped and
    // made again, so the view is taken afresh rather than left half updated.
    static void CallbackFailed(void* self) noexcept;
    template <auto Callback>
    static constexpr auto Guard = &Guarded<Callback, &PulseConnection::CallbackFailed>::Call;

    static void OnContextState(pa_context* context, void* self);
    static void OnSubscription(pa_context* context, pa_subscription_event_type_t type,
                               std::uint32_t index, void* self);
    static void OnSourceList(pa_context* context, const pa_source_info* info, int eol, void* self);
    static void OnSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* self);
    static void OnCardList(pa_context* context, const pa_card_info* info, int eol, void* self);
    static void OnCardInfo(pa_context* context, const pa_card_info* info, int eol, void* self);
    static void OnServerInfo(pa_context* context, const pa_server_info* info, void* self);
    static void OnReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                                 void* self);
    static void OnAttemptTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                               void* self);
    static void OnLoseLater(pa_mainloop_api* api, pa_defer_event* event, void* self);

    std::unique_ptr<LoopThread> loop_;
    pa_mainloop_api* api_ = nullptr;

    // Guarded by the loop lock.
    pa_context* context_ = nullptr;
    bool ready_ = false;     // the context is ready
    bool synced_ = false;    // ... and the first full list of sources has come
    bool closing_ = false;   // the destructor runs: no reconnect
    pa_time_event* reconnectTimer_ = nullptr;
    pa_time_event* attemptTimer_ = nullptr;  // ends a connect attempt the server does not answer
    pa_defer_event* loseLater_ = nullptr;
    int failedAttempts_ = 0;
    SourceView view_;
    bool onPipeWire_ = false;
    LevelLedger levels_;
    bool listDone_ = false, serverDone_ = false, cardsDone_ = false;
    std::vector<ViewWatcher*> watchers_;

    std::mutex notifyMutex_;  // held while the notify function runs; taken inside the loop lock
    BassNotifyProc notify_ = nullptr;
    void* notifyUser_ = nullptr;
};

}  // namespace pelvaro::audio
