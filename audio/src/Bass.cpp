// The library's front: checks every argument, serialises the calls, and turns handles into channels
// through the one handle table before anything reaches the sound server.
#include "Bass.h"

#include "Capture.h"
#include "HandleTable.h"
#include "Playback.h"
#include "PulseConnection.h"
#include "RecordingSide.h"
#include "Timings.h"
#include "WavCheck.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace pelvaro::audio {

bool InsideCaptureCallback();  // Capture.cpp

namespace {

constexpr std::uint32_t kVersion = 0x02040000u;

// What is kept of a capture once its handle has gone: why it ended, its gaps, whether its source
// was muted at some time, and the changes of its level by other programs.
struct EndedCapture {
    std::uint32_t reason = kEndRunning;
    std::vector<BassGap> gaps;
    bool muted = false;
    std::uint32_t levelChanges = 0;
    float lastOtherLevel = 0.0f;
    std::int64_t sleptAt = 0;
};

struct Library {
    std::mutex calls;  // serialises the functions that change the state below
    // The one connection both sides share; it lives while one of them is open.
    std::shared_ptr<PulseConnection> connection;
    std::unique_ptr<RecordingSide> recording;  // the recording side, while it is open
    std::atomic<bool> recordingOpen{false};    // the same, for the calls of any thread
    bool outputOpen = false;
    HandleTable handles;

    // The captures whose handles have gone (handles are never reused).
    std::mutex endedMutex;
    std::unordered_map<BassHandle, EndedCapture> ended;
};

// Never destroyed: a program that exits without the free calls must not join threads from a static
// destructor.
Library& State() {
    static Library* library = new Library;
    return *library;
}

// Runs a function's body so that nothing it throws (memory or a thread refused) crosses into the
// caller: the answer is then `failure`. Each body leaves the library as it was, or as far as it got
// with a complete step, so the caller's image and a running capture stay as they are.
template <class Result, class Body>
Result Shielded(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// The connection both sides share, good by `deadline`: the open one, or a new one when the server
// answers in time. `needsView`: the caller takes the list of sources at once, so an open connection's
// view must first catch up with the server.
std::shared_ptr<PulseConnection> SharedConnection(Library& library, bool needsView,
                                                  PulseConnection::Deadline deadline) {
    if (auto connection = library.connection) {
        PulseConnection::Lock lock(*connection);
        if (!connection->Reach(deadline)) return nullptr;
        return !needsView || connection->Settle(deadline) ? connection : nullptr;
    }
    return PulseConnection::Connect(DeadlineIn(kConnectAttempt));
}

// The connection goes once neither side is open; every capture and playback is gone by then.
void ReleaseConnectionWhenUnused(Library& library) {
    if (!library.recording && !library.outputOpen) library.connection.reset();
}

// Stops a capture whose handle was taken, and keeps why it ended and its gaps.
void StopCapture(Library& library, BassHandle handle, const std::shared_ptr<Capture>& capture) {
    capture->Stop();
    try {
        EndedCapture ended{capture->EndReason(), capture->Gaps(), capture->Muted(), capture->LevelChanges(),
                           capture->LastOtherLevel(), capture->SleptAt()};
        std::lock_guard lock(library.endedMutex);
        library.ended[handle] = std::move(ended);
    } catch (...) {
        // No memory for the record: the capture is stopped all the same, only its gaps go untold.
    }
    if (library.recording) library.recording->CaptureHeld(-1);
}

void StopCaptures(Library& library) {
    for (auto& [handle, channel] : library.handles.TakeAll(ChannelKind::Capture)) {
        StopCapture(library, handle, std::static_pointer_cast<Capture>(channel));
    }
}

void FreePlaybacks(Library& library) {
    for (auto& [handle, channel] : library.handles.TakeAll(ChannelKind::Playback)) {
        std::static_pointer_cast<Playback>(channel)->Free();
    }
}

}  // namespace
}  // namespace pelvaro::audio

using namespace pelvaro::audio;

extern "C" {

std::uint32_t BASS_GetVersion(void) { return kVersion; }

BassBool BASS_RecordInit(int device) {
    if (device != kDefaultDevice || InsideCaptureCallback()) return 0;
    return Shielded<BassBool>(0, [&] {
        const auto deadline = DeadlineIn();
        Library& library = State();
        std::lock_guard calls(library.calls);
        // Once open, the side stays open: after a loss it reconnects by itself.
        if (library.recording) return 1;
        auto connection = SharedConnection(library, true, deadline);
        if (!connection) return 0;
        library.recording = std::make_unique<RecordingSide>(connection);
        library.connection = std::move(connection);
        library.recordingOpen = true;
        return 1;
    });
}

BassBool BASS_Init(int device, std::uint32_t, std::uint32_t, void*, const void*) {
    if (device != kDefaultDevice || InsideCaptureCallback()) return 0;
    return Shielded<BassBool>(0, [&] {
        const auto deadline = DeadlineIn();
        Library& library = State();
        std::lock_guard calls(library.calls);
        if (library.outputOpen) return 1;
        auto connection = SharedConnection(library, false, deadline);
        if (!connection) return 0;
        library.connection = std::move(connection);
        library.outputOpen = true;
        return 1;
    });
}

const char* BASS_RecordGetInputName(int input) {
    if (InsideCaptureCallback()) return nullptr;
    return Shielded<const char*>(nullptr, [&]() -> const char* {
        Library& library = State();
        std::lock_guard calls(library.calls);
        return library.recording ? library.recording->InputName(input) : nullptr;
    });
}

std::uint32_t BASS_RecordGetInput(int input, float* volume) {
    if (InsideCaptureCallback()) return kInputError;
    return Shielded(kInputError, [&]() -> std::uint32_t {
        Library& library = State();
        std::lock_guard calls(library.calls);
        if (!library.recording) return kInputError;
        const auto state = library.recording->GetInput(input);
        if (!state) return kInputError;
        if (volume != nullptr) *volume = state->level;
        return state->on ? 0 : kInputOff;
    });
}

BassBool BASS_RecordSetInput(int input, std::uint32_t flags, float volume) {
    if (InsideCaptureCallback() || std::isnan(volume)) return 0;
    RecordingSide::Switch change = RecordingSide::Switch::Keep;
    if (flags == kInputOn) {
        change = RecordingSide::Switch::On;
    } else if (flags == kInputOff) {
        change = RecordingSide::Switch::Off;
    } else if (flags != 0) {
        return 0;
    }
    const std::optional<float> level = volume < 0.0f ? std::nullopt : std::optional<float>(volume);
    return Shielded<BassBool>(0, [&] {
        const auto deadline = DeadlineIn();
        Library& library = State();
        std::lock_guard calls(library.calls);
        if (!library.recording) return 0;
        return library.recording->SetInput(input, change, level, deadline) ? 1 : 0;
    });
}

BassHandle BASS_RecordStart(std::uint32_t frequency, std::uint32_t channels, std::uint32_t flags,
                            BassRecordCallback callback, void* user) {
    if (InsideCaptureCallback() || flags != 0 || callback == nullptr || channels == 0 ||
        channels > PA_CHANNELS_MAX || frequency == 0 || frequency > PA_RATE_MAX) {
        return 0;
    }
    return Shielded<BassHandle>(0, [&]() -> BassHandle {
        // The port, the connection and the stream share this one deadline.
        const auto deadline = DeadlineIn();
        Library& library = State();
        std::lock_guard calls(library.calls);
        if (!library.recording) return 0;
        const auto input = library.recording->PrepareCapture(deadline);
        if (!input) return 0;
        auto capture = Capture::Open(library.connection, *input, frequency, channels, callback, user, deadline);
        if (!capture) return 0;
        BassHandle handle = 0;
        try {
            handle = library.handles.Add(capture);
        } catch (...) {
        }
        if (handle == 0) {
            capture->Stop();
            return 0;
        }
        library.recording->CaptureHeld(1);
        if (!capture->Begin(handle)) {
            // No thread for it: the capture goes as if it had never started.
            library.handles.Take(handle, ChannelKind::Capture);
            library.recording->CaptureHeld(-1);
            capture->Stop();
            return 0;
        }
        return handle;
    });
}

std::uint32_t BASS_ChannelIsActive(BassHandle handle) {
    return Shielded(kChannelStopped, [&] {
        const auto channel = State().handles.Find(handle);
        return channel && channel->IsActive() ? kChannelRunning : kChannelStopped;
    });
}

BassBool BASS_ChannelStop(BassHandle handle) {
    if (InsideCaptureCallback()) return 0;
    return Shielded<BassBool>(0, [&] {
        Library& library = State();
        std::lock_guard calls(library.calls);
        // A capture is over once stopped: its handle goes. A playback stays, paused, until freed.
        if (auto capture = TakeAs<Capture>(library.handles, handle)) {
            StopCapture(library, handle, capture);
            return 1;
        }
        if (auto playback = FindAs<Playback>(library.handles, handle)) {
            playback->Stop();
            return 1;
        }
        return 0;
    });
}

BassHandle BASS_StreamCreateFile(BassBool fromMemory, const void* file, std::uint64_t offset,
                                 std::uint64_t length, std::uint32_t flags) {
    if (InsideCaptureCallback() || fromMemory == 0 || file == nullptr || flags != 0) return 0;
    const auto address = reinterpret_cast<std::uintptr_t>(file);
    if (offset > UINTPTR_MAX - address || length > UINTPTR_MAX - address - offset) return 0;
    const auto* image = static_cast<const std::uint8_t*>(file);
    const auto layout = CheckWavImage(image + offset, length);
    if (!layout) return 0;
    return Shielded<BassHandle>(0, [&]() -> BassHandle {
        const auto deadline = DeadlineIn();
        Library& library = State();
        std::lock_guard calls(library.calls);
        if (!library.outputOpen) return 0;
        auto playback = Playback::Open(library.connection, image + offset, *layout, deadline);
        if (!playback) return 0;
        BassHandle handle = 0;
        try {
            handle = library.handles.Add(playback);
        } catch (...) {
        }
        if (handle == 0) playback->Free();
        return handle;
    });
}

BassBool BASS_ChannelPlay(BassHandle handle, BassBool restart) {
    if (InsideCaptureCallback()) return 0;
    return Shielded<BassBool>(0, [&] {
        Library& library = State();
        std::lock_guard calls(library.calls);
        const auto playback = FindAs<Playback>(library.handles, handle);
        return playback && playback->Play(restart != 0) ? 1 : 0;
    });
}

BassBool BASS_StreamFree(BassHandle handle) {
    if (InsideCaptureCallback()) return 0;
    return Shielded<BassBool>(0, [&] {
        Library& library = State();
        std::lock_guard calls(library.calls);
        const auto playback = TakeAs<Playback>(library.handles, handle);
        if (!playback) return 0;
        playback->Free();
        return 1;
    });
}

std::uint32_t BASS_RecordGetChanges(void) {
    return State().recordingOpen ? PulseConnection::Changes() : 0;
}

std::uint32_t BASS_RecordGetConnects(void) {
    return State().recordingOpen ? PulseConnection::Connects() : 0;
}

BassBool BASS_RecordSetNotify(BassNotifyProc notify, void* user) {
    if (InsideCaptureCallback()) return 0;
    return Shielded<BassBool>(0, [&] {
        Library& library = State();
        std::lock_guard calls(library.calls);
        if (!library.recording) return 0;
        library.connection->SetNotify(notify, user);
        return 1;
    });
}

int BASS_RecordTakeInputs(void) {
    if (InsideCaptureCallback()) return -1;
    return Shielded(-1, [&] {
        const auto deadline = DeadlineIn();
        Library& library = State();
        std::lock_guard calls(library.calls);
        return library.recording ? library.recording->TakeInputs(deadline) : -1;
    });
}

int BASS_RecordGetChosen(void) {
    if (InsideCaptureCallback()) return kChosenNone;
    return Shielded(kChosenNone, [&] {
        Library& library = State();
        std::lock_guard calls(library.calls);
        if (!library.recording) return kChosenNone;
        const int chosen = library.recording->Chosen();
        return chosen == RecordingSide::kChoiceAway ? kChosenAway : chosen < 0 ? kChosenNone : chosen;
    });
}

std::uint32_t BASS_RecordGetGaps(BassHandle handle, BassGap* gaps, std::uint32_t capacity) {
    if (gaps == nullptr && capacity != 0) return 0;
    return Shielded<std::uint32_t>(0, [&] {
        Library& library = State();
        std::vector<BassGap> found;
        if (const auto capture = FindAs<Capture>(library.handles, handle)) {
            found = capture->Gaps();
        } else {
            std::lock_guard lock(library.endedMutex);
            const auto it = library.ended.find(handle);
            if (it != library.ended.end()) found = it->second.gaps;
        }
        const std::size_t copied = std::min<std::size_t>(found.size(), capacity);
        std::copy_n(found.begin(), copied, gaps);
        return static_cast<std::uint32_t>(found.size());
    });
}

std::uint32_t BASS_RecordGetEndReason(BassHandle handle) {
    return Shielded(kEndRunning, [&] {
        Library& library = State();
        if (const auto capture = FindAs<Capture>(library.handles, handle)) return capture->EndReason();
        std::lock_guard lock(library.endedMutex);
        const auto it = library.ended.find(handle);
        return it == library.ended.end() ? kEndRunning : it->second.reason;
    });
}

BassBool BASS_RecordGetMuted(BassHandle handle) {
    return Shielded<BassBool>(0, [&] {
        Library& library = State();
        if (const auto capture = FindAs<Capture>(library.handles, handle)) return capture->Muted() ? 1 : 0;
        std::lock_guard lock(library.endedMutex);
        const auto it = library.ended.find(handle);
        return it != library.ended.end() && it->second.muted ? 1 : 0;
    });
}

std::uint32_t BASS_RecordGetLevelChanges(BassHandle handle, float* lastLevel) {
    Library& library = State();
    std::uint32_t changes = 0;
    float last = 0.0f;
    if (const auto capture = FindAs<Capture>(library.handles, handle)) {
        changes = capture->LevelChanges();
        last = capture->LastOtherLevel();
    } else {
        std::lock_guard lock(library.endedMutex);
        const auto it = library.ended.find(handle);
        if (it == library.ended.end()) return 0;
        changes = it->second.levelChanges;
        last = it->second.lastOtherLevel;
    }
    if (changes != 0 && lastLevel != nullptr) *lastLevel = last;
    return changes;
}

BassBool BASS_RecordGetAway(BassHandle handle) {
    const auto capture = FindAs<Capture>(State().handles, handle);
    return capture && capture->IsActive() && capture->Away() ? 1 : 0;
}

BassBool BASS_RecordNoteSleep(BassBool sleeping) {
    if (InsideCaptureCallback()) return 0;
    return Shielded<BassBool>(0, [&] {
        Library& library = State();
        std::lock_guard calls(library.calls);
        if (!library.recording) return 0;
        for (const auto& channel : library.handles.All(ChannelKind::Capture)) {
            std::static_pointer_cast<Capture>(channel)->NoteSleep(sleeping != 0);
        }
        return 1;
    });
}

std::int64_t BASS_RecordGetSleptAt(BassHandle handle) {
    Library& library = State();
    if (const auto capture = FindAs<Capture>(library.handles, handle)) return capture->SleptAt();
    std::lock_guard lock(library.endedMutex);
    const auto it = library.ended.find(handle);
    return it == library.ended.end() ? 0 : it->second.sleptAt;
}

BassBool BASS_RecordFree(void) {
    if (InsideCaptureCallback()) return 0;
    return Shielded<BassBool>(0, [&] {
        Library& library = State();
        std::lock_guard calls(library.calls);
        StopCaptures(library);
        if (!library.recording) return 0;
        library.recordingOpen = false;
        library.connection->SetNotify(nullptr, nullptr);
        library.recording.reset();
        ReleaseConnectionWhenUnused(library);
        return 1;
    });
}

BassBool BASS_Free(void) {
    if (InsideCaptureCallback()) return 0;
    return Shielded<BassBool>(0, [&] {
        Library& library = State();
        std::lock_guard calls(library.calls);
        FreePlaybacks(library);
        const bool wasOpen = library.outputOpen;
        library.outputOpen = false;
        ReleaseConnectionWhenUnused(library);
        return wasOpen ? 1 : 0;
    });
}

}  // extern "C"
