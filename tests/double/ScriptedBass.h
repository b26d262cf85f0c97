// A scripted stand-in for the audio library, linked in place of the real one: it answers as a test
// sets it up and records every call with its arguments, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Bass.h"

namespace scripted {

struct Input {
    std::string name;
    bool on = false;
    // The server's level; nothing: it cannot be read. Above 1.0 is the server's boost, which the
    // library reads as 1.0 and keeps until a level is written.
    std::optional<float> level = 0.5f;
    std::string id = {};  // what the input is (its source and port); empty: the same as its name

    const std::string& Id() const { return id.empty() ? name : id; }
};

struct Script {
    std::uint32_t version = 0x02040000;
    BassBool recordInit = 1;
    BassBool init = 1;
    std::vector<Input> inputs;
    BassHandle recordHandle = 100;  // answer of BASS_RecordStart; 0 makes it fail
    BassHandle streamHandle = 200;  // answer of BASS_StreamCreateFile; 0 makes it fail
    // The change count BASS_RecordGetChanges answers while the recording side is open.
    std::uint32_t changes = 1;
    // The connect count BASS_RecordGetConnects answers while the recording side is open.
    std::uint32_t connects = 1;
    // The list the next BASS_RecordTakeInputs takes in place of `inputs`, with the on/off states the
    // library would then report; nothing: the list stays as it is.
    std::optional<std::vector<Input>> freshInputs;
};

// The id of the input the user chose, as the library keeps it: at Reset() the last input that is
// on, then the input switched on last (none once it is switched off). Nothing: no choice.
std::optional<std::string> Chosen();

// Sets up the answers and forgets every call and capture so far.
void Reset(const Script& script = {});
Script& Current();

// Every call since Reset() as "BASS_Name(arg, arg)", in order.
std::vector<std::string> Calls();
void ForgetCalls();
// The calls whose name starts with `prefix`.
std::vector<std::string> CallsOf(const std::string& prefix);
// Whether the calls since Reset() hold `wanted` in this order, with any other calls between them:
// for the order that matters, without pinning every incidental call.
bool CallsInOrder(const std::vector<std::string>& wanted);
// Runs `watch` with each call's text as the call is made (before it answers), until Reset(): to look
// at the program's state at the moment of a call.
void WatchCalls(std::function<void(const std::string&)> watch);

// Hands a block to the running capture's callback as the library's thread would. Answers the
// callback's answer; a zero answer ends the capture (kEndCallback) and, with `raiseChange`, raises a
// change. False too when no capture runs.
bool Deliver(const void* samples, std::uint32_t length, bool raiseChange = true);
// Ends the running capture without the stop command, for `reason` (kEndInputGone, kEndServerGone,
// ...). With `notify`, the change count grows and the notify is called, as the library does.
void EndCapture(std::uint32_t reason = kEndInputGone, bool notify = false);
bool CaptureRunning();
// The running capture is ending by itself for `reason`, as the library's capture does before its last
// block is handed on: its end reason is set and it is no longer away, while BASS_ChannelIsActive still
// answers running until EndCapture.
void EndingCapture(std::uint32_t reason);
// Notes a gap on the capture started last, running or ended, as the library notes one it filled with
// silence: BASS_RecordGetGaps then answers it, after those noted before.
void AddGap(std::uint64_t start, std::uint64_t frames);
// The gap noted last grows by `frames`, as one does that a touching absence of its cause merges into.
void GrowLastGap(std::uint64_t frames);
// Notes that the source of the capture started last, running or ended, was muted on the server
// during it: BASS_RecordGetMuted then answers nonzero for it.
void MuteCapture();
// Grows the change count by one and calls the function set with BASS_RecordSetNotify from another
// thread (named kWakeThreadName), as the library's own thread does; returns once it has returned.
// False when none is set.
inline constexpr const char* kWakeThreadName = "scripted-wake";
bool RaiseChange();
// Whether a notify function is set.
bool NotifySet();
// The image a stream was last made over: its bytes as they were when the stream was made, up to the
// first kKeptStreamBytes.
inline constexpr std::uint64_t kKeptStreamBytes = 64ull << 20;
std::vector<std::uint8_t> LastStreamImage();
// Whether the stream made last is still alive (not freed).
bool StreamAlive();
// Whether the memory under a live stream changed before the stream was freed (checked at each free),
// as far as it is kept.
bool StreamMemoryChangedWhileAlive();

// The capture started last is away from its input (BASS_RecordGetAway answers nonzero while it runs),
// or reads from it again. The change count is the test's to raise (RaiseChange).
void SetAway(bool away);
// Another program set the level of the capture's source to `level`: BASS_RecordGetLevelChanges
// counts it for the capture started last.
void ChangeLevelElsewhere(float level);
// The machine's sleep: BASS_RecordGetSleptAt answers `millisecondsSinceEpoch` for the capture started
// last; a gap noted with AddSleptGap has the cause kGapSlept.
void NoteSleptAt(std::int64_t millisecondsSinceEpoch);
void AddSleptGap(std::uint64_t start, std::uint64_t frames);

}  // namespace scripted
