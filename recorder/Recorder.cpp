#include "Recorder.h"

#include "TakeFileBacking.h"

#include <algorithm>
#include <atomic>

#include "FileSizeLimit.h"
#include "PcmFormat.h"

namespace recorder {

WaveHeaderRecord WaveHeader{};
BassHandle RecChannel = 0;
BassHandle PlayChannel = 0;

namespace {

// The image the capture callback appends to. Set before a capture starts and cleared after it ended;
// the library's start and stop calls order these writes against the callback.
std::atomic<WaveImage*> captureTarget{nullptr};

// Why the callback ended the capture, written on the capture thread and read on the main thread once
// the capture has ended. Lock-free, so the callback never waits for the window.
enum class CallbackEnd : int { None, LimitReached, MemoryRefused, DiskFull, FileCut, SizeLimit };
std::atomic<CallbackEnd> callbackEnd{CallbackEnd::None};
static_assert(std::atomic<CallbackEnd>::is_always_lock_free);

// The scan of what the callback stored. Reset before a capture starts and read after it ended; the
// library's start and stop calls order these against the callback, as for the image.
ClipScan takeScan{pelvaro::kFrameRate};  // stretches less than a second apart are one place

// What the scan has found so far, published after each block for the main thread, which reads it
// while the capture runs: lock-free stores, so the callback never waits.
struct LiveScan {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> heardFrom{ClipScan::kNone};
    std::atomic<std::uint64_t> clippedFrom{ClipScan::kNone};
};
LiveScan liveScan;
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Who is woken when a block makes news; the user is stored first and read after the function.
std::atomic<void (*)(void*)> newsWake{nullptr};
std::atomic<void*> newsUser{nullptr};

void ScanStored(const void* samples, std::uint64_t bytes) {
    const std::uint64_t framesBefore = takeScan.Frames();
    const bool clippedBefore = takeScan.FirstPlaceStart() != ClipScan::kNone;
    takeScan.Scan(static_cast<const std::int16_t*>(samples), static_cast<std::size_t>(bytes / kFrameBytes));
    const std::uint64_t heardFrom = takeScan.HeardFrom();
    const std::uint64_t clippedFrom = takeScan.FirstPlaceStart();
    const std::uint64_t frames = takeScan.Frames();
    liveScan.heardFrom.store(heardFrom, std::memory_order_relaxed);
    liveScan.clippedFrom.store(clippedFrom, std::memory_order_relaxed);
    liveScan.frames.store(frames, std::memory_order_release);
    const bool silentStart = framesBefore < kSilentStartFrames && frames >= kSilentStartFrames &&
                             heardFrom >= kSilentStartFrames;
    if (silentStart || (!clippedBefore && clippedFrom != ClipScan::kNone)) {
        if (void (*wake)(void*) = newsWake.load(std::memory_order_acquire)) wake(newsUser.load(std::memory_order_acquire));
    }
}

void ResetLiveScan() {
    liveScan.heardFrom.store(ClipScan::kNone, std::memory_order_relaxed);
    liveScan.clippedFrom.store(ClipScan::kNone, std::memory_order_relaxed);
    liveScan.frames.store(0, std::memory_order_release);
}

// Every gap the library reports for `handle` so far; once the capture has ended, the list is final.
std::vector<BassGap> ReportedGaps(BassHandle handle) {
    std::vector<BassGap> gaps;
    for (;;) {
        const std::uint32_t count =
            BASS_RecordGetGaps(handle, gaps.data(), static_cast<std::uint32_t>(gaps.size()));
        if (count <= gaps.size()) {
            gaps.resize(count);
            return gaps;
        }
        gaps.resize(count);
    }
}

// The length of the gap an absence left, from the gaps before it and after it. While the input is away
// its gap is not listed yet; once it is back, the absence is the first gap that is new or has grown (an
// absence touching an earlier gap of its cause merges into it). A sleep may have added a gap of its
// own after it, so the first such gap of the absence's cause is taken, and one of any cause only when
// there is none. 0 when no gap came of it.
std::uint64_t AbsenceGapFrames(const std::vector<BassGap>& before, const std::vector<BassGap>& after) {
    const BassGap* changed = nullptr;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const BassGap& gap = after[i];
        const bool same = i < before.size() && before[i].start == gap.start && before[i].frames == gap.frames &&
                          before[i].cause == gap.cause;
        if (same || gap.frames == 0) continue;
        if (gap.cause == kGapOther) return gap.frames;
        if (changed == nullptr) changed = &gap;
    }
    return changed != nullptr ? changed->frames : 0;
}

// The gaps within the first `frames` frames.
std::vector<BassGap> GapsWithin(std::vector<BassGap> gaps, std::uint64_t frames) {
    std::erase_if(gaps, [frames](const BassGap& gap) { return gap.start >= frames || gap.frames == 0; });
    for (BassGap& gap : gaps) gap.frames = std::min(gap.frames, frames - gap.start);
    return gaps;
}

// Why a write below the limit failed: the take file cut short or at the file size limit, its disk
// room, or memory.
CallbackEnd Refused(const WaveImage& image) {
    switch (image.Fault()) {
        case StorageFault::FileCut: return CallbackEnd::FileCut;
        case StorageFault::SizeLimit: return CallbackEnd::SizeLimit;
        case StorageFault::None:
        case StorageFault::WriteFailed: break;
    }
    return image.FileBacked() ? CallbackEnd::DiskFull : CallbackEnd::MemoryRefused;
}

}  // namespace

void SetNewsWake(void (*wake)(void*), void* user) {
    newsWake.store(nullptr, std::memory_order_release);
    newsUser.store(user, std::memory_order_release);
    newsWake.store(wake, std::memory_order_release);
}

BassBool StoreRecordedData(BassHandle, const void* samples, std::uint32_t length, void*) {
    WaveImage* image = captureTarget.load(std::memory_order_acquire);
    if (image == nullptr) return 0;
    if (length <= image->Room()) {
        // The block fits below the limit: a failed write means memory or disk room was refused.
        if (image->Write(samples, length)) {
            ScanStored(samples, length);
            return 1;
        }
        callbackEnd.store(Refused(*image), std::memory_order_release);
        return 0;
    }
    // The last whole frames that fit, then the capture ends with a valid image.
    const std::uint64_t fits = image->Room() / kFrameBytes * kFrameBytes;
    const bool stored = image->Write(samples, static_cast<std::size_t>(fits));
    if (stored) ScanStored(samples, fits);
    callbackEnd.store(stored ? CallbackEnd::LimitReached : Refused(*image), std::memory_order_release);
    return 0;
}

Recorder::Recorder(WaveImage& image) : image_(&image) {}

Recorder::Recorder(WaveImage& image, WaveImage& next) : image_(&image), next_(&next) {}

Recorder::~Recorder() { captureTarget.store(nullptr, std::memory_order_release); }

bool Recorder::RecordCommandStops() const {
    return BASS_ChannelIsActive(RecChannel) != kChannelStopped || commands_.recording;
}

RecordCommand Recorder::NextRecordCommand() const {
    const bool active = BASS_ChannelIsActive(RecChannel) != kChannelStopped;
    if (commands_.recording && !active) return RecordCommand::FinishEnded;
    return active || commands_.recording ? RecordCommand::Stop : RecordCommand::Start;
}

bool Recorder::CaptureEndedByItself() const {
    return commands_.recording && BASS_ChannelIsActive(RecChannel) == kChannelStopped;
}

EndCause Recorder::CaptureEndCause() const {
    switch (BASS_RecordGetEndReason(RecChannel)) {
        case kEndInputGone: return EndCause::InputGone;
        case kEndSlept: return EndCause::Slept;
        case kEndNoMemory: return EndCause::MemoryRefused;
        case kEndCallback:
            switch (callbackEnd.load(std::memory_order_acquire)) {
                case CallbackEnd::MemoryRefused: return EndCause::MemoryRefused;
                case CallbackEnd::DiskFull: return EndCause::DiskFull;
                case CallbackEnd::FileCut: return EndCause::FileCut;
                case CallbackEnd::SizeLimit: return EndCause::SizeLimit;
                default: return EndCause::LimitReached;
            }
        default:
            // The connection broke, or the library cannot say: the server is the part that went away.
            return EndCause::ServerGone;
    }
}

std::int64_t Recorder::SleptAt() const { return BASS_RecordGetSleptAt(RecChannel); }

StartOutcome Recorder::StartRecording(int selectedInput) {
    if (selectedInput < 0) return StartOutcome::NoInput;
    if (saving_) return StartOutcome::Busy;
    // The new take begins in the image the take before does not hold, so that the take before stays
    // whole until the new one runs. With one image, the take before must go first.
    WaveImage& target = next_ != nullptr ? *next_ : *image_;
    if (next_ == nullptr) DropTake();
    told_ = {};
    FillWaveHeader(WaveHeader);
    BassHandle channel = 0;
    if (target.BeginImage(WaveHeader)) {
        callbackEnd.store(CallbackEnd::None, std::memory_order_relaxed);
        takeScan.Reset();
        ResetLiveScan();
        captureTarget.store(&target, std::memory_order_release);
        channel = BASS_RecordStart(pelvaro::kFrameRate, pelvaro::kChannels, 0, StoreRecordedData, nullptr);
    }
    // Without a channel not even the header may have fitted: the system refused memory.
    if (channel == 0) {
        captureTarget.store(nullptr, std::memory_order_release);
        if (&target != image_) {
            // The take before stays as it was: playable, savable, in its file.
            target.Clear();
        } else {
            RecChannel = 0;
            // Nothing is left to play or save; the caption and the source list stay as they were.
            commands_.playEnabled = false;
            commands_.saveEnabled = false;
        }
        return StartOutcome::Failed;
    }
    // The new take runs: the take before goes now.
    if (&target != image_) {
        DropTake();
        std::swap(image_, next_);
    }
    RecChannel = channel;
    commands_ = {.recording = true, .playEnabled = false, .saveEnabled = false, .sourcesEnabled = false};
    return StartOutcome::Started;
}

void Recorder::DropTake() {
    // The stream reads the image in place: it goes before the bytes do.
    if (PlayChannel != 0) BASS_StreamFree(PlayChannel);
    PlayChannel = 0;
    image_->Clear();
    gaps_.clear();
    clips_ = {};
    inputMuted_ = false;
    levelChanges_ = 0;
    lastOtherLevel_ = 0.0f;
    streamMissing_ = false;
}

StopOutcome Recorder::StopRecording() {
    BASS_ChannelStop(RecChannel);
    captureTarget.store(nullptr, std::memory_order_release);
    commands_.recording = false;
    image_->FinishImage();
    const std::uint64_t frames = image_->Size() > kHeaderBytes ? (image_->Size() - kHeaderBytes) / kFrameBytes : 0;
    gaps_ = GapsWithin(ReportedGaps(RecChannel), frames);
    // Where the take file's disk stalled longer than the image could hold the writes back.
    for (const StorageGap& gap : image_->StorageGaps()) gaps_.push_back({gap.start, gap.frames, kGapOther});
    gaps_ = GapsWithin(std::move(gaps_), frames);
    std::sort(gaps_.begin(), gaps_.end(), [](const BassGap& a, const BassGap& b) { return a.start < b.start; });
    clips_ = takeScan.Summary();
    inputMuted_ = BASS_RecordGetMuted(RecChannel) != 0;
    lastOtherLevel_ = 0.0f;
    levelChanges_ = BASS_RecordGetLevelChanges(RecChannel, &lastOtherLevel_);
    commands_.saveEnabled = true;
    if (!MakePlayback()) {
        // Not playable for now, but the finished image can still be saved.
        commands_.playEnabled = false;
        commands_.sourcesEnabled = false;
        return StopOutcome::NotPlayable;
    }
    return StopOutcome::Playable;
}

bool Recorder::RetryPlayback() {
    if (!streamMissing_ || commands_.recording) return false;
    if (BASS_RecordGetChanges() == changesAtTry_ && BASS_RecordGetConnects() == connectsAtTry_) return false;
    return MakePlayback();
}

bool Recorder::MakePlayback() {
    // The counts are read before the try: a reconnect while it fails is a reason for the next one.
    changesAtTry_ = BASS_RecordGetChanges();
    connectsAtTry_ = BASS_RecordGetConnects();
    PlayChannel = BASS_StreamCreateFile(1, image_->Data(), 0, image_->Size(), 0);
    streamMissing_ = PlayChannel == 0;
    if (streamMissing_) return false;
    commands_.playEnabled = true;
    commands_.sourcesEnabled = true;
    return true;
}

std::vector<TakeEvent> Recorder::TakeEvents() {
    std::vector<TakeEvent> events;
    if (!commands_.recording) return events;
    const std::uint64_t frames = liveScan.frames.load(std::memory_order_acquire);
    if (!told_.silentStart && frames >= kSilentStartFrames) {
        told_.silentStart = true;
        if (liveScan.heardFrom.load(std::memory_order_relaxed) >= kSilentStartFrames)
            events.push_back({.news = TakeNews::SilentStart, .muted = BASS_RecordGetMuted(RecChannel) != 0});
    }
    if (const std::uint64_t clipped = liveScan.clippedFrom.load(std::memory_order_relaxed);
        !told_.clipping && clipped != ClipScan::kNone) {
        told_.clipping = true;
        events.push_back({.news = TakeNews::Clipping, .frame = clipped});
    }
    const bool away = BASS_RecordGetAway(RecChannel) != 0;
    if (away && !told_.away) {
        told_.away = true;
        told_.gapsAtAway = ReportedGaps(RecChannel);
        events.push_back({.news = TakeNews::InputAway});
    } else if (!away && told_.away) {
        told_.away = false;
        // A capture that ends instead is told by its end. The end reason is set before the capture
        // leaves its absence, while it may still hand on its last block and so still be active: an
        // active channel is no sign that the input is back.
        if (BASS_RecordGetEndReason(RecChannel) == kEndRunning) {
            const std::uint64_t gapFrames = AbsenceGapFrames(told_.gapsAtAway, ReportedGaps(RecChannel));
            events.push_back({.news = TakeNews::InputBack, .gapFrames = gapFrames});
        }
        told_.gapsAtAway.clear();
    }
    if (!told_.writeFailed && image_->Fault() == StorageFault::WriteFailed) {
        told_.writeFailed = true;
        events.push_back({.news = TakeNews::WriteFailed});
    }
    if (const Room room = RoomLeft(); !told_.roomLow && room.frames <= kRoomWarningFrames) {
        told_.roomLow = true;
        // Within a second of the mark is the mark: the window looks a few times a second.
        const std::uint64_t minutes = (room.frames + pelvaro::kFrameRate) / kMinuteFrames;
        events.push_back({.news = TakeNews::RoomLow, .room = room.kind, .minutes = minutes});
    }
    return events;
}

Room Recorder::RoomLeft() const { return RoomIn(*image_); }

Room Recorder::RoomIn(const WaveImage& image) const {
    // The image's size is the capture thread's while it runs; the frames it published stand for it.
    const std::uint64_t capacity = image.Limit() > kHeaderBytes ? (image.Limit() - kHeaderBytes) / kFrameBytes : 0;
    const std::uint64_t stored = liveScan.frames.load(std::memory_order_acquire);
    const Room length{capacity > stored ? capacity - stored : 0, RoomKind::Length};
    // With a take file, the disk may run out first, or the file size limit.
    Room room = length;
    if (const std::uint64_t disk = image.DiskRoom(); disk != WaveImage::kNoDiskLimit && disk / kFrameBytes < room.frames)
        room = {disk / kFrameBytes, RoomKind::Disk};
    if (const std::uint64_t sizeLimit = FileSizeLimit(); image.FileBacked() && sizeLimit != kNoFileSizeLimit) {
        // The take file holds its own head before the image.
        const std::uint64_t head = kHeaderBytes + ImageAt();
        const std::uint64_t most = sizeLimit > head ? (sizeLimit - head) / kFrameBytes : 0;
        const std::uint64_t left = most > stored ? most - stored : 0;
        // Room refused at the limit is the limit's, though the last reservation stops short of it.
        if (left <= room.frames || image.Fault() == StorageFault::SizeLimit)
            room = {std::min(left, room.frames), RoomKind::FileSize};
    }
    return room;
}

void Recorder::DiscardTake() {
    if (saving_) return;
    if (commands_.recording || BASS_ChannelIsActive(RecChannel) != kChannelStopped) {
        BASS_ChannelStop(RecChannel);
        captureTarget.store(nullptr, std::memory_order_release);
    }
    DropTake();
    commands_ = {};
}

std::optional<LeftTake> Recorder::TakeOverLeftTake() {
    if (commands_.recording || saving_) return std::nullopt;
    const std::optional<LeftTake> take = image_->TakeOverLeftTake();
    if (!take) return std::nullopt;
    gaps_.clear();
    clips_ = {};
    inputMuted_ = false;
    commands_ = {.recording = false, .playEnabled = false, .saveEnabled = true, .sourcesEnabled = true};
    // Without an output side for now it is still saved, and made playable once the output is back.
    MakePlayback();
    return take;
}

void Recorder::Play() { BASS_ChannelPlay(PlayChannel, 1); }

SaveResult Recorder::Save(const std::string& path, const SaveProgress& progress) const {
    return image_->SaveToFile(path, progress);
}

void Recorder::BeginSave() {
    if (saving_) return;
    saving_ = true;
    recordEnabledBeforeSave_ = commands_.recordEnabled;
    saveEnabledBeforeSave_ = commands_.saveEnabled;
    commands_.recordEnabled = false;
    commands_.saveEnabled = false;
}

void Recorder::EndSave() {
    if (!saving_) return;
    saving_ = false;
    commands_.recordEnabled = recordEnabledBeforeSave_;
    commands_.saveEnabled = saveEnabledBeforeSave_;
}

}  // namespace recorder
