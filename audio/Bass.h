// Pelvaro's audio library: recording inputs, capture and playback from memory on the desktop's sound
// server (PulseAudio, or PipeWire through its PulseAudio service).
//
// Conventions for every function below:
// - Errors are answers: 0 (or a null pointer, or kInputError) means failure; nothing throws.
// - Handles are 32-bit, never 0 and never reused, so a zero, released or unknown handle is refused
//   with a failure answer and no other effect.
// - Thread: each function names the threads that may call it; calls are serialised inside the
//   library. No function may be called from inside the recording callback.
// - Blocking: no call waits for the server longer than about 2 s in all, whatever it asks on the
//   way; one that runs out of that time fails alone, and the connection stays. A call that needs the
//   server while the library is between connections (the server is back, the library has not
//   reconnected by itself yet) connects at once within that time. Calls marked "never blocks" answer
//   from the library's own view of the server.
#pragma once

#include <cstdint>

extern "C" {

// A recording or playback channel. 0 stands for "no channel".
using BassHandle = std::uint32_t;

// Nonzero means success.
using BassBool = int;

// Called on the library's capture thread with each captured block: `samples` points at `length` bytes
// of interleaved signed 16-bit little-endian frames. Answer nonzero to keep capturing; zero ends the
// capture. The block is only valid during the call. `user` is the value given to BASS_RecordStart.
// No lock of the library is held during the call; it must not call the library (such calls fail).
using BassRecordCallback = BassBool (*)(BassHandle handle, const void* samples, std::uint32_t length,
                                        void* user);

// Flags of BASS_RecordGetInput and BASS_RecordSetInput.
inline constexpr std::uint32_t kInputOff = 0x10000;  // set in an answer: the input is switched off
inline constexpr std::uint32_t kInputOn = 0x20000;   // as a request: switch the input on

// The answer of BASS_RecordGetInput when the input cannot be asked (has kInputOff set, too).
inline constexpr std::uint32_t kInputError = 0xFFFFFFFFu;

// Answers of BASS_ChannelIsActive.
inline constexpr std::uint32_t kChannelStopped = 0;
inline constexpr std::uint32_t kChannelRunning = 1;

// The default device, for BASS_RecordInit and BASS_Init.
inline constexpr int kDefaultDevice = -1;

// Answers of BASS_RecordGetChosen besides an input index.
inline constexpr int kChosenNone = -1;  // no input is chosen
inline constexpr int kChosenAway = -2;  // the chosen input is not in the list taken last

// Answers of BASS_RecordGetEndReason: why a capture ended.
inline constexpr std::uint32_t kEndRunning = 0;     // it still runs, or the handle was never a capture
inline constexpr std::uint32_t kEndStopped = 1;     // BASS_ChannelStop or BASS_RecordFree ended it
inline constexpr std::uint32_t kEndCallback = 2;    // the recording callback answered zero
inline constexpr std::uint32_t kEndInputGone = 3;   // the source it read from vanished
inline constexpr std::uint32_t kEndServerGone = 4;  // the connection to the sound server broke
// The machine slept longer than the resume wait: the capture ended where the sleep began.
inline constexpr std::uint32_t kEndSlept = 5;
inline constexpr std::uint32_t kEndNoMemory = 6;    // the library had no memory to go on with it

// Called after the change count of BASS_RecordGetChanges has grown, on one of the library's own
// threads: the server's event loop, with the loop's lock held, or a capture thread when its callback
// ended it; always under a lock of its own that BASS_RecordSetNotify waits for. So its only allowed
// use is to wake the caller's main thread (post an event, write to a pipe): it must return at once
// and must not call the library, which would deadlock. `user` is the value given to
// BASS_RecordSetNotify.
using BassNotifyProc = void (*)(void* user);

// Returns the library's version: major in bits 24-31, minor in bits 16-23 (0x0204 in the high 16 bits
// for 2.4), a build number below. Any thread.
std::uint32_t BASS_GetVersion(void);

// Opens the recording side of the sound server (`device` -1: the default). Returns nonzero on success,
// also when it is open already. Fails within about 2 s when no server answers; never hangs.
// Main thread.
BassBool BASS_RecordInit(int device);

// Opens the output side (`device` -1: the default sink) for playback. `frequency`, `flags`, `window`
// and `classId` are accepted for the caller's convenience and not used: each stream plays at the rate
// its own image gives. Returns nonzero on success, also when it is open already. Main thread.
BassBool BASS_Init(int device, std::uint32_t frequency, std::uint32_t flags, void* window,
                   const void* classId);

// Returns the zero-terminated UTF-8 name of recording input `input` (0 for the first), or null past
// the last input, for -1, and when the recording side is not open. The inputs are the server's
// sources in its order; a source with several ports that are not known to be unplugged (a sound
// card's Line-In and microphones) is one input per such port, named "<port> – <source>". After the
// sources come, card by card, the input ports that only another profile of their card offers (a
// Bluetooth headset's microphone, a microphone hidden by an output-only profile), named
// "<port> – <card>", unless they are unplugged or only profiles that are not available have them;
// once such a port's profile is active, it is listed as its source's input instead. No two names of
// one list are equal: the second and later of equal names get " (2)", " (3)" ... appended.
// The text stays valid until the next BASS_RecordTakeInputs or BASS_RecordFree. Main thread.
const char* BASS_RecordGetInputName(int input);

// Returns the flags of recording input `input`: kInputOff is set when it is not the input capture
// reads from. When `volume` is not null it receives the input's level, 0.0 to 1.0: its loudest
// channel, where 1.0 is the server's normal volume; a level above it (the server's software boost)
// reads as 1.0. Answers kInputError, leaving *volume untouched, for an input that does not exist,
// whose source is gone, or that cannot be asked. Never blocks: the level comes from the library's
// own view of the server. Main thread.
std::uint32_t BASS_RecordGetInput(int input, float* volume);

// Switches input `input` off (kInputOff), on (kInputOn; capture then reads from it) or leaves that
// state (0), and sets its level to `volume` (0.0 to 1.0) unless `volume` is negative. Switching an
// input on makes it the user's choice (see BASS_RecordGetChosen); for the input of a port it makes
// that port its source's active one, and the input's level is then the one the server keeps for
// that port. For a port behind another profile of its card, switching it on first switches the card
// to a profile that has the port (one that keeps the active profile's output part where one does,
// else the available one of highest priority) and waits for the source that profile brings, whose
// level is then the input's; nothing but such a pick switches a profile. Returns zero when `input`
// is not an input, it is gone, the server refused, or a profile's source did not come in time; it
// never acts on another source. When switching an input on fails, no input is on afterwards (there
// is no choice), except when a profile's source is only late: the input then stays the choice (see
// BASS_RecordGetChosen), no other input is on meanwhile, and it is on once its source comes. While
// the server is away, the input still becomes the choice, and is on once the server is back with it.
// Main thread.
BassBool BASS_RecordSetInput(int input, std::uint32_t flags, float volume);

// Starts capturing from the input that is on, as the list taken last showed it: the choice, or the
// default that stood in for it then, and no other (a default standing in since, or a choice back
// since, is not recorded before the program has taken the list again). While that list showed the
// choice and it is not there (a server that has just restarted sets its devices up a moment after it
// answers), the start waits for it within its bound; when it does not come, the start fails.
// `frequency` frames/s, `channels` channels, 16-bit
// (`flags` 0). `callback` is called on the library's own thread with blocks of steady size (20 ms),
// several at a time about every 100 ms, until the capture ends. From a source whose channels have no
// left and right (aux0, aux1, ...: an interface in its multichannel mode) its first two channels are
// recorded as left and right; a mono source is heard on both. The capture stays true to the clock:
// when its input goes away (unplugged, or the server restarts), the channel keeps running and waits up
// to 30 s from the moment the input first went for the same input to read again (a new stream lost
// before its first read does not start the wait anew); it then resumes, the time away delivered as
// silence and kept as a gap (BASS_RecordGetGaps). Only when the input has not read again by then does
// it end, with kEndServerGone when the server is not there at that moment, else kEndInputGone, so
// those reasons come at the earliest 30 s after the loss. Returns the recording
// handle, or 0 on failure. Main thread.
BassHandle BASS_RecordStart(std::uint32_t frequency, std::uint32_t channels, std::uint32_t flags,
                            BassRecordCallback callback, void* user);

// Returns kChannelRunning while the capture or playback `handle` runs, kChannelStopped once it has
// ended for any reason (stopped, finished, input gone, server gone) or when the handle is not valid.
// Any thread.
std::uint32_t BASS_ChannelIsActive(BassHandle handle);

// Stops the capture or playback `handle`. A capture first hands on everything captured up to the
// stop, however far its delivery is behind (bounded by what its ring holds), the last block shorter;
// an absence of its input still going on is delivered as silence up to the stop and kept as a gap
// like any other. When it returns, no
// callback for that capture comes and no byte of a played image is read any more; a capture's handle
// is released, its gaps and end reason stay available. Returns nonzero when `handle` was valid.
// Main thread.
BassBool BASS_ChannelStop(BassHandle handle);

// Creates a playback stream over a WAV image in memory (`fromMemory` nonzero, `file` its address,
// `offset` into it, `length` bytes from there), read in place: the memory must stay valid and unchanged
// until the stream is freed. The image is checked first (RIFF/WAVE, a 16-bit PCM "fmt " chunk, a "data"
// chunk inside `length`). `flags` must be 0. Returns the playback handle, or 0 for an image it cannot
// play or when the output side is not open. Main thread.
BassHandle BASS_StreamCreateFile(BassBool fromMemory, const void* file, std::uint64_t offset,
                                 std::uint64_t length, std::uint32_t flags);

// Plays the stream `handle`; with `restart` nonzero from its first frame, also while it plays.
// Returns nonzero on success. Main thread.
BassBool BASS_ChannelPlay(BassHandle handle, BassBool restart);

// Stops and releases the stream `handle`. When it returns, the stream reads its memory no more.
// Returns nonzero when `handle` was a stream. Main thread.
BassBool BASS_StreamFree(BassHandle handle);

// Returns the change count of the recording side. It grows whenever the library's view of the server
// changes: an input appeared or vanished, an input's level or the server's default source changed, the
// connection was lost or came back, or a capture ended by itself (not by BASS_ChannelStop). Compare
// it with the count seen last; 0 while the recording side is not open. Any thread.
std::uint32_t BASS_RecordGetChanges(void);

// Returns the connect count of the recording side. It grows by one each time the library has
// connected to the sound server and taken its list of sources: at BASS_RecordInit, and at each
// reconnect after the connection was lost. A server that has just started may set up its devices a
// moment after it answers, so the first list after a reconnect can lack inputs that come soon after;
// the chosen input stays the choice meanwhile (see BASS_RecordTakeInputs). Compare it
// with the count seen last; 0 while the recording side is not open. Any thread.
std::uint32_t BASS_RecordGetConnects(void);

// Sets the function called after each change counted by BASS_RecordGetChanges (see BassNotifyProc);
// null for none. When it returns, the previous function is not running and will not be called again.
// Returns zero when the recording side is not open. Main thread.
BassBool BASS_RecordSetNotify(BassNotifyProc notify, void* user);

// Takes the library's current list of inputs: from now on the input indices and names of every call
// are those of this list, in the server's order; until the next call they never change meaning. An
// input is its source's name and its port's (a port behind another profile: its card's name and its
// port's), so a device plugged in again is the same input. The
// choice is kept by that identity: while the chosen input is not there and no capture runs, the
// server's default source stands in (it is on, at its active port) without becoming the choice;
// once the chosen input is back, it is on again (a port's jack plugged back gets its port active
// again). Returns the number of inputs, or -1 when the recording side is not open. While the server
// is away the last list stays, and calls on its inputs fail. Main thread.
int BASS_RecordTakeInputs(void);

// Returns the index, in the list taken last, of the input the user chose (switched on last), also
// while the server is away, and while a card's port picked waits for the source its profile brings;
// kChosenAway while that input is not in the list (unplugged, or not set up
// yet by a server that has just restarted, or a card's port whose profile another program switched
// away: the default stands in meanwhile); kChosenNone when no input is chosen or the recording side
// is not open. Main thread.
int BASS_RecordGetChosen(void);

// Causes of a gap (BassGap::cause).
inline constexpr std::uint32_t kGapOther = 0;  // a hole, dropped data, an input away
inline constexpr std::uint32_t kGapSlept = 1;  // the machine slept

// One gap of a capture: a stretch in which no sound came (its input was away, the server marked a
// hole, the callback fell so far behind that the library had to drop data, or the machine slept).
// The capture delivers it as silence, so the recording stays true to the clock. Gaps that touch
// are one gap when their causes are the same.
struct BassGap {
    std::uint64_t start;   // frames from the capture's first frame to the gap's first frame
    std::uint64_t frames;  // how long the gap is, in frames
    std::uint32_t cause = kGapOther;
};

// Copies the first gaps of the capture `handle`, in the order they came, into `gaps` (room for
// `capacity`; null with capacity 0 only counts them). Returns how many gaps the capture has in all;
// 0 for none and for a handle that was never a capture. The answer stays available after the
// capture ended, was stopped or released. Any thread.
std::uint32_t BASS_RecordGetGaps(BassHandle handle, BassGap* gaps, std::uint32_t capacity);

// Returns why the capture `handle` ended (kEndStopped, kEndCallback, kEndInputGone, kEndServerGone,
// kEndSlept, kEndNoMemory); kEndRunning while it runs or for a handle that was never a capture. The
// answer stays available after the handle was stopped or released. Any thread.
std::uint32_t BASS_RecordGetEndReason(BassHandle handle);

// Returns nonzero when the source the capture `handle` read from was muted on the sound server at
// any moment from its start to its end (it then delivered silence meanwhile); zero when it never
// was, and for a handle that was never a capture. The answer stays available after the capture
// ended, was stopped or released. Any thread.
BassBool BASS_RecordGetMuted(BassHandle handle);

// Returns how often the level of the source the capture `handle` read from was changed on the server
// during the capture by anything but this library's own BASS_RecordSetInput (another program: a
// video call's automatic gain, the desktop's sound settings); 0 when it never was, and for a handle
// that was never a capture. When `lastLevel` is not null and the count is not 0, it receives the
// last level so set: its loudest channel, 1.0 the server's normal volume, above 1.0 for a boost.
// The answer stays available after the capture ended, was stopped or released. Any thread.
std::uint32_t BASS_RecordGetLevelChanges(BassHandle handle, float* lastLevel);

// Returns nonzero while the capture `handle` runs away from its input: from the moment its input went
// (unplugged, the server gone) until it reads from it again with the time away settled as a gap
// (BASS_RecordGetGaps then holds it). Both moves grow the change count (BASS_RecordGetChanges).
// Zero otherwise, and once the capture ended. Any thread.
BassBool BASS_RecordGetAway(BassHandle handle);

// Tells every running capture that the machine goes to sleep now (`sleeping` nonzero: the session's
// announcement before a suspend) or is awake again (zero). Before a sleep, a capture hands on what
// waits at once. A sleep is found from the clocks in any case (the monotonic clock stops while the
// machine sleeps, the boot-time clock goes on), also one that was never announced; the
// announcements let a capture act on it in time. A sleep that ended within the resume wait (30 s)
// is delivered as silence in its place and kept as a gap with cause kGapSlept; a longer one ends
// the capture where the sleep began, with kEndSlept, and it is not resumed. Returns zero when the
// recording side is not open. Main thread.
BassBool BASS_RecordNoteSleep(BassBool sleeping);

// For a capture that ended with kEndSlept: the wall-clock time when the sleep began, in
// milliseconds since the Unix epoch; 0 otherwise, and for a handle that was never a capture. The
// answer stays available after the capture was stopped or released. Any thread.
std::int64_t BASS_RecordGetSleptAt(BassHandle handle);

// Ends every capture and releases the recording side. Can always be called, also without an init.
// Returns nonzero when something was open. Main thread.
BassBool BASS_RecordFree(void);

// Ends every playback, releases the streams and the output side. Can always be called, also without
// an init. Returns nonzero when something was open. Main thread.
BassBool BASS_Free(void);

}  // extern "C"
