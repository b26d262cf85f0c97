// Recording, playback and saving of the one recording the program holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Bass.h"
#include "ClipScan.h"
#include "PcmFormat.h"
#include "WaveImage.h"

namespace recorder {

// The header written at each recording start, and the handles of the last capture and stream.
extern WaveHeaderRecord WaveHeader;
extern BassHandle RecChannel;
extern BassHandle PlayChannel;

// The capture callback: appends the block to the image being recorded. At the image's size limit it
// stores the whole frames that still fit and ends the capture; the image stays valid. When the system
// refuses memory (or the disk room) for a block, it stores nothing of it and ends the capture. Either
// way it notes why.
// What it stores is scanned for clipped places and for sound as it comes.
BassBool StoreRecordedData(BassHandle handle, const void* samples, std::uint32_t length, void* user);

// What the record command's caption and the other commands show.
struct CommandStates {
    bool recording = false;  // caption "Stopp" rather than "Aufnahme"
    bool recordEnabled = true;
    bool playEnabled = false;
    bool saveEnabled = false;
    bool sourcesEnabled = true;
};

enum class StartOutcome { NoInput, Busy, Started, Failed };

// Why a capture ended without the stop command.
// DiskFull: room for the take file could not be had; Slept: the machine slept longer than the resume wait;
// FileCut: the take file became shorter than what was written to it; SizeLimit: the take file reached
// the largest file the system lets the program write.
enum class EndCause { InputGone, ServerGone, LimitReached, MemoryRefused, DiskFull, Slept, FileCut, SizeLimit };
enum class StopOutcome { Playable, NotPlayable };

// What the record command does now.
enum class RecordCommand { Start, Stop, FinishEnded };

// What limits a take's length: the WAV image's size, the disk under the take file, or the largest file
// the system lets the program write (see FileSizeLimit).
enum class RoomKind { Length, Disk, FileSize };

// How much more a running take can hold, and what the limit is.
struct Room {
    std::uint64_t frames = 0;
    RoomKind kind = RoomKind::Length;
};

// What a running take has to tell the user at once, each kind at most once of each occurrence.
enum class TakeNews {
    SilentStart,  // its first kSilentStartFrames carried no nonzero sample
    Clipping,     // its first clipped place (as Clips() counts places)
    InputAway,    // its input went; the capture waits for it
    InputBack,    // ... and is back, the time away filled with silence
    RoomLow,      // it must end within kRoomWarningFrames for its limit, or starts with less room
    WriteFailed,  // the disk refused what was written to the take file; the take goes on in memory
};

struct TakeEvent {
    TakeNews news;
    bool muted = false;         // SilentStart: the input is muted on the sound server
    std::uint64_t frame = 0;    // Clipping: the place's first frame from the take's first frame
    std::uint64_t gapFrames = 0;  // InputBack: how long the input was away, 0 when nothing was filled
    RoomKind room = RoomKind::Length;  // RoomLow: what limits the take
    std::uint64_t minutes = 0;         // RoomLow: the whole minutes the take has left
};

// A take with no nonzero sample in its first 10 s is told as a silent start.
inline constexpr std::uint64_t kSilentStartFrames = 10ull * pelvaro::kFrameRate;
// A take is told 10 minutes before it must end for its limit; one that starts with less room is told
// at its start, with the minutes it has.
inline constexpr std::uint64_t kRoomWarningFrames = 10ull * 60 * pelvaro::kFrameRate;
inline constexpr std::uint64_t kMinuteFrames = 60ull * pelvaro::kFrameRate;

// Called on the capture thread as soon as a block makes news of the running take that TakeEvents()
// would tell (its first 10 s silent, its first clipped place), so that the window need not wait for
// its next look: it must neither block nor call into the recorder, and is called with `user`. Set
// while no capture runs; nullptr for none.
void SetNewsWake(void (*wake)(void*), void* user);

// The record, stop, play and save commands over the image of the current take. Runs on the main
// thread; an image is touched here only while no capture writes to it.
//
// With a second image, a new take begins in the image the current take does not hold, and the take
// before goes (its playback stream, its bytes, its take file) only once the new take's capture runs:
// a start that fails leaves it playable and savable as it was. With one image, the take before goes
// as the new one begins.
class Recorder {
public:
    explicit Recorder(WaveImage& image);
    Recorder(WaveImage& image, WaveImage& next);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // True when the record command must finish the recording: a capture runs, or one that was started
    // has ended without the stop command (input gone, server gone, size limit) and is not finished yet.
    bool RecordCommandStops() const;
    // The same, and whether the capture has ended without the stop command, asked of the library once.
    RecordCommand NextRecordCommand() const;
    // True when a recording is shown as running but its capture has ended without the stop command.
    bool CaptureEndedByItself() const;
    // Why the capture of the running recording ended; asked once CaptureEndedByItself() is true.
    EndCause CaptureEndCause() const;
    // For a capture that ended with EndCause::Slept: when the machine went to sleep, in milliseconds
    // since the Unix epoch; 0 otherwise.
    std::int64_t SleptAt() const;

    // Starts capturing from the input that is on into a new take, which then is the current one; the
    // previous take goes once the capture runs. `selectedInput` below 0, or a save that runs, changes
    // nothing.
    StartOutcome StartRecording(int selectedInput);
    // Ends the capture, finishes the image and makes a playback stream over it.
    StopOutcome StopRecording();
    // Tries again to make the playback stream that the last stop could not make (the output side was
    // gone), once the library has reported a change or a reconnect since the last try: the output
    // side may be back. True when the stream is made now; play and the source list are then enabled
    // as after a good stop. False, changing nothing, when no stream is missing, nothing was reported
    // since, or it still cannot be made.
    bool RetryPlayback();
    // Discards the current take for good, its take file with it, and disables play and save; a
    // running capture is stopped first. Only where a take is discarded: the user's own close of the
    // window (a new recording discards the previous take by itself).
    void DiscardTake();
    // At start-up: makes a take left in the take folder by a program that ended without discarding
    // it the current one, finished and in the state after a stop (play and save enabled, its playback
    // stream made over it). Nothing while a take is held.
    std::optional<LeftTake> TakeOverLeftTake();
    // Plays the finished image from its first frame.
    void Play();
    // Writes the finished image to `path`, telling `progress` between chunks. Only reads the image, so
    // it may run on another thread between BeginSave() and EndSave().
    SaveResult Save(const std::string& path, const SaveProgress& progress = {}) const;
    // Brackets a save on the main thread: meanwhile the image must not change, so no recording can
    // start and the record and save commands are disabled.
    void BeginSave();
    void EndSave();
    bool Saving() const { return saving_; }

    const CommandStates& Commands() const { return commands_; }
    // The gaps of the recording finished last, in frames from its first frame, as far as its image
    // holds them: a gap the library reports past the image's end (its silence never came, as when the
    // capture reached the size limit) is left out, one that runs past the end is cut there. Empty
    // while a recording runs.
    const std::vector<BassGap>& Gaps() const { return gaps_; }
    // Where the recording finished last is clipped, and whether it is silent (frames, all of them
    // zero), as far as its image holds it. Empty while a recording runs.
    const ClipSummary& Clips() const { return clips_; }
    // Whether the input of the recording finished last was muted on the sound server at some moment
    // of it. False while a recording runs.
    bool InputMuted() const { return inputMuted_; }
    // How often another program changed the level of the input of the recording finished last, and
    // the last level it set (1.0 the server's normal volume). 0 while a recording runs.
    std::uint32_t LevelChanges() const { return levelChanges_; }
    float LastOtherLevel() const { return lastOtherLevel_; }
    // What went wrong under the take's file since the take began (see WaveImage::Fault); None without
    // a fault. A take whose disk refused a write is held in memory only.
    StorageFault TakeFault() const { return image_->Fault(); }
    // Whether a page of the take could not be read back from its file: it plays as silence, and a save
    // of it fails.
    bool PagesLost() const { return image_->PagesLost(); }

    // What the running take has newly to tell since the last call, in the order of TakeNews; each
    // occurrence once. Asked on the main thread as often as the window likes (each wake of the
    // library, a few times a second); reads what the capture thread publishes without waiting for
    // it. Empty while no recording runs.
    std::vector<TakeEvent> TakeEvents();
    // How much more the running take can hold before its limit.
    Room RoomLeft() const;
    // The image of the current take: the running one, else the one finished last.
    const WaveImage& Image() const { return *image_; }

private:
    Room RoomIn(const WaveImage& image) const;
    // Frees the current take's playback stream, then its bytes and take file, and forgets its report.
    void DropTake();
    // Makes the playback stream over the finished image and enables play and the source list.
    bool MakePlayback();

    WaveImage* image_;
    // The image the next take begins in; null with one image.
    WaveImage* next_ = nullptr;
    CommandStates commands_;
    std::vector<BassGap> gaps_;
    ClipSummary clips_;
    bool inputMuted_ = false;
    std::uint32_t levelChanges_ = 0;
    float lastOtherLevel_ = 0.0f;
    // What TakeEvents() has told of the running take.
    struct Told {
        bool silentStart = false;  // the first 10 s are decided, told or not
        bool clipping = false;
        bool away = false;      // the input is told as away
        std::vector<BassGap> gapsAtAway;  // the gaps when it was told, to find the absence's own
        bool roomLow = false;
        bool writeFailed = false;
    };
    Told told_;
    bool recordEnabledBeforeSave_ = true;
    bool saveEnabledBeforeSave_ = false;
    bool saving_ = false;
    // The finished image has no playback stream yet; the library's counts at the last try.
    bool streamMissing_ = false;
    std::uint32_t changesAtTry_ = 0;
    std::uint32_t connectsAtTry_ = 0;
};

}  // namespace recorder
