// The library's front: checks every argument, serialises the calls, and turns handles into channels
// through the one handle table before anything reaches the sound server.
#include "Bass.h"

#include "Capture.h"
#include "HandleTable.h"
#include "Playback.h"
#include "PulseConnection.h"
#include "RecordingSide.h"
#include "WavCheck.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pelvaro::audio {

bool InsideCaptureCallback();  // Capture.cpp

namespace {

constexpr std::uint32_t kVersion = 0x02040000u;

struct Library {
    std::mutex calls;  // serialises the functions that change the state below
    // Both sides share the one connection; it lives as long as one of them is open.
    std::weak_ptr<PulseConnection> connection;
    std::unique_ptr<RecordingSide> recording;
    std::shared_ptr<PulseConnection> recordingConnection;  // the connection `recording` asks
    std::atomic<bool> recordingOpen{false};
    std::shared_ptr<PulseConnection> output;
    HandleTable handles;

    // Why each released capture ended, its gaps and whether its source was muted, by handle
    // (handles are never reused).
    std::mutex endedMutex;
    std::unordered_map<BassHandle, std::uint32_t> ended;
    std::unordered_map<BassHandle, std::vector<BassGap>> endedGaps;
    std::unordered_set<BassHandle> endedMuted;
};

// Never destroyed: a program that exits without the free calls must not join threads from a static
// destructor.
Library& State() {
    static Library* library = new Library;
    return *library;
}

// The connection both sides share: the open one, or a new one when the server answers in time.
// `needsView`: the caller takes the list of sources at once, so an open connection's view must
// first catch up with the server. The output side uses no view and waits for nothing.
std::shared_ptr<PulseConnection> SharedConnection(Library& library, bool needsView) {
    if (auto connection = library.connection.lock()) {
        PulseConnection::Lock lock(*connection);
        if (!needsView) return connection->Good() ? connection : nullptr;
        return connection->Settle(PulseConnection::Soon()) ? connection : nullptr;
    }
    auto connection = PulseConnection::Connect(PulseConnection::Soon(PulseConnection::kConnectTimeout));
    library.connection = connection;
    return connection;
}

void ReleaseCapture(Library& library, BassHandle handle, const std::shared_ptr<Capture>& capture) {
    capture->Stop();
    {
        std::lock_guard lock(library.endedMutex);
        library.ended[handle] = capture->EndReason();
        auto gaps = capture->Gaps();
        if (!gaps.empty()) library.endedGaps[handle] = std::move(gaps);
        if (capture->Muted()) library.endedMuted.insert(handle);
    }
    if (library.recording) library.recording->CaptureHeld(-1);
}

void StopCaptures(Library& library) {
    for (auto& [handle, channel] : library.handles.TakeAll(ChannelKind::Capture)) {
        ReleaseCapture(library, handle, std::static_pointer_cast<Capture>(channel));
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
    Library& library = State();
    std::lock_guard calls(library.calls);
    // Once open, the side stays open: after a loss it reconnects by itself.
    if (library.recording) return 1;
    auto connection = SharedConnection(library, true);
    if (!connection) return 0;
    library.recordingConnection = connection;
    library.recording = std::make_unique<RecordingSide>(std::move(connection));
    library.recordingOpen = true;
    return 1;
}

BassBool BASS_Init(int device, std::uint32_t, std::uint32_t, void*, const void*) {
    if (device != kDefaultDevice || InsideCaptureCallback()) return 0;
    Library& library = State();
    std::lock_guard calls(library.calls);
    if (library.output) return 1;
    library.output = SharedConnection(library, false);
    return library.output ? 1 : 0;
}

const char* BASS_RecordGetInputName(int input) {
    if (InsideCaptureCallback()) return nullptr;
    Library& library = State();
    std::lock_guard calls(library.calls);
    return library.recording ? library.recording->InputName(input) : nullptr;
}

std::uint32_t BASS_RecordGetInput(int input, float* volume) {
    if (InsideCaptureCallback()) return kInputError;
    Library& library = State();
    std::lock_guard calls(library.calls);
    if (!library.recording) return kInputError;
    const auto state = library.recording->GetInput(input);
    if (!state) return kInputError;
    if (volume != nullptr) *volume = state->level;
    return state->on ? 0 : kInputOff;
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
    Library& library = State();
    std::lock_guard calls(library.calls);
    if (!library.recording) return 0;
    return library.recording->SetInput(input, change, level) ? 1 : 0;
}

BassHandle BASS_RecordStart(std::uint32_t frequency, std::uint32_t channels, std::uint32_t flags,
                            BassRecordCallback callback, void* user) {
    if (InsideCaptureCallback() || flags != 0 || callback == nullptr || channels == 0 ||
        channels > PA_CHANNELS_MAX || frequency == 0 || frequency > PA_RATE_MAX) {
        return 0;
    }
    Library& library = State();
    std::lock_guard calls(library.calls);
    if (!library.recording) return 0;
    const auto input = library.recording->PrepareCapture();
    if (!input) return 0;
    auto capture = Capture::Open(library.recordingConnection, *input, frequency, channels,
                                 callback, user, PulseConnection::Soon());
    if (!capture) return 0;
    const BassHandle handle = library.handles.Add(capture);
    if (handle == 0) {
        capture->Stop();
        return 0;
    }
    library.recording->CaptureHeld(1);
    capture->Begin(handle);
    return handle;
}

std::uint32_t BASS_ChannelIsActive(BassHandle handle) {
    const auto channel = State().handles.Find(handle);
    return channel && channel->IsActive() ? kChannelRunning : kChannelStopped;
}

BassBool BASS_ChannelStop(BassHandle handle) {
    if (InsideCaptureCallback()) return 0;
    Library& library = State();
    std::lock_guard calls(library.calls);
    // A capture is over once stopped: its handle goes. A playback stays, paused, until freed.
    if (auto capture = TakeAs<Capture>(library.handles, handle)) {
        ReleaseCapture(library, handle, capture);
        return 1;
    }
    if (auto playback = FindAs<Playback>(library.handles, handle)) {
        playback->Stop();
        return 1;
    }
    return 0;
}

BassHandle BASS_StreamCreateFile(BassBool fromMemory, const void* file, std::uint64_t offset,
                                 std::uint64_t length, std::uint32_t flags) {
    if (InsideCaptureCallback() || fromMemory == 0 || file == nullptr || flags != 0) return 0;
    const auto address = reinterpret_cast<std::uintptr_t>(file);
    if (offset > UINTPTR_MAX - address || length > UINTPTR_MAX - address - offset) return 0;
    const auto* image = static_cast<const std::uint8_t*>(file);
    const auto layout = CheckWavImage(image + offset, length);
    if (!layout) return 0;
    Library& library = State();
    std::lock_guard calls(library.calls);
    if (!library.output) return 0;
    auto playback = Playback::Open(library.output, image + offset, *layout, PulseConnection::Soon());
    if (!playback) return 0;
    const BassHandle handle = library.handles.Add(playback);
    if (handle == 0) playback->Free();
    return handle;
}

BassBool BASS_ChannelPlay(BassHandle handle, BassBool restart) {
    if (InsideCaptureCallback()) return 0;
    Library& library = State();
    std::lock_guard calls(library.calls);
    const auto playback = FindAs<Playback>(library.handles, handle);
    return playback && playback->Play(restart != 0) ? 1 : 0;
}

BassBool BASS_StreamFree(BassHandle handle) {
    if (InsideCaptureCallback()) return 0;
    Library& library = State();
    std::lock_guard calls(library.calls);
    const auto playback = TakeAs<Playback>(library.handles, handle);
    if (!playback) return 0;
    playback->Free();
    return 1;
}

std::uint32_t BASS_RecordGetChanges(void) {
    return State().recordingOpen ? PulseConnection::Changes() : 0;
}

std::uint32_t BASS_RecordGetConnects(void) {
    return State().recordingOpen ? PulseConnection::Connects() : 0;
}

BassBool BASS_RecordSetNotify(BassNotifyProc notify, void* user) {
    if (InsideCaptureCallback()) return 0;
    Library& library = State();
    std::lock_guard calls(library.calls);
    if (!library.recording) return 0;
    library.recordingConnection->SetNotify(notify, user);
    return 1;
}

int BASS_RecordTakeInputs(void) {
    if (InsideCaptureCallback()) return -1;
    Library& library = State();
    std::lock_guard calls(library.calls);
    return library.recording ? library.recording->TakeInputs() : -1;
}

int BASS_RecordGetChosen(void) {
    if (InsideCaptureCallback()) return kChosenNone;
    Library& library = State();
    std::lock_guard calls(library.calls);
    if (!library.recording) return kChosenNone;
    const int chosen = library.recording->Chosen();
    return chosen == RecordingSide::kChoiceAway ? kChosenAway : chosen < 0 ? kChosenNone : chosen;
}

std::uint32_t BASS_RecordGetGaps(BassHandle handle, BassGap* gaps, std::uint32_t capacity) {
    if (gaps == nullptr && capacity != 0) return 0;
    Library& library = State();
    std::vector<BassGap> found;
    if (const auto capture = FindAs<Capture>(library.handles, handle)) {
        found = capture->Gaps();
    } else {
        std::lock_guard lock(library.endedMutex);
        const auto it = library.endedGaps.find(handle);
        if (it != library.endedGaps.end()) found = it->second;
    }
    const std::size_t copied = std::min<std::size_t>(found.size(), capacity);
    std::copy_n(found.begin(), copied, gaps);
    return static_cast<std::uint32_t>(found.size());
}

std::uint32_t BASS_RecordGetEndReason(BassHandle handle) {
    Library& library = State();
    if (const auto capture = FindAs<Capture>(library.handles, handle)) return capture->EndReason();
    std::lock_guard lock(library.endedMutex);
    const auto it = library.ended.find(handle);
    return it == library.ended.end() ? kEndRunning : it->second;
}

BassBool BASS_RecordGetMuted(BassHandle handle) {
    Library& library = State();
    if (const auto capture = FindAs<Capture>(library.handles, handle)) return capture->Muted() ? 1 : 0;
    std::lock_guard lock(library.endedMutex);
    return library.endedMuted.count(handle) != 0 ? 1 : 0;
}

BassBool BASS_RecordFree(void) {
    if (InsideCaptureCallback()) return 0;
    Library& library = State();
    std::lock_guard calls(library.calls);
    StopCaptures(library);
    if (!library.recording) return 0;
    library.recordingOpen = false;
    library.recordingConnection->SetNotify(nullptr, nullptr);
    library.recording.reset();
    library.recordingConnection.reset();
    return 1;
}

BassBool BASS_Free(void) {
    if (InsideCaptureCallback()) return 0;
    Library& library = State();
    std::lock_guard calls(library.calls);
    FreePlaybacks(library);
    const bool wasOpen = library.output != nullptr;
    library.output.reset();
    return wasOpen ? 1 : 0;
}

}  // extern "C"
