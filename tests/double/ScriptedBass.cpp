#include "ScriptedBass.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <set>
#include <thread>

namespace scripted {
namespace {

// Everything one scripted session holds; Reset replaces it whole. capture and stream are the
// handles last handed out, taken from counters in the script.
struct State {
    Script script;
    std::vector<std::string> calls;
    BassRecordCallback callback = nullptr;
    void* user = nullptr;
    BassHandle capture = 0;
    // Only BASS_RecordStart sets this. The stops store an end reason only while it is true, so a
    // second stop leaves the first reason in place.
    bool captureRunning = false;
    BassHandle stream = 0;
    bool streamAlive = false;
    bool playing = false;
    // streamImage copies at most kKeptStreamBytes of the image. streamMemory points at the
    // caller's own bytes, which CheckStreamMemory compares against that copy.
    std::vector<std::uint8_t> streamImage;
    const std::uint8_t* streamMemory = nullptr;
    bool streamMemoryChanged = false;
    // Set by a successful BASS_RecordInit and cleared by BASS_RecordFree; while false, the queries
    // answer zero, -1 or kChosenNone.
    bool recordOpen = false;
    BassNotifyProc notify = nullptr;
    void* notifyUser = nullptr;
    std::map<BassHandle, std::uint32_t> endReasons;
    std::map<BassHandle, std::vector<BassGap>> gaps;
    std::set<BassHandle> muted;
    std::map<BassHandle, std::int64_t> sleptAt;
    // The Id of the input last switched on. It is cleared when that same input is switched off.
    std::optional<std::string> chosen;
    std::function<void(const std::string&)> watch;
};

// Recursive, because Deliver holds it while the record callback runs, and a callback that calls a
// BASS_ function locks it again on the same thread.
std::recursive_mutex mutex;
State state;

// For example, 16 gives "0x10".
std::string Hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// %g keeps call text short: 0.5 gives "0.5" and 1.0 gives "1".
std::string Num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// A stream reads its image in place until it is freed: the bytes must still be there, unchanged.
void CheckStreamMemory() {
    // Compares only the kept prefix, so a change past kKeptStreamBytes goes unseen.
    if (!state.streamAlive) return;
    if (std::memcmp(state.streamMemory, state.streamImage.data(), state.streamImage.size()) != 0)
        state.streamMemoryChanged = true;
}

// The watcher sees each call after it is stored, still under the caller's lock.
void Record(std::string call) {
    state.calls.push_back(std::move(call));
    if (state.watch) state.watch(state.calls.back());
}

// A negative index or one past the end gives false, and the callers then answer with their error
// value.
bool ValidInput(int input) {
    return input >= 0 && static_cast<std::size_t>(input) < state.script.inputs.size();
}

void ResetCaptureNews();  // the block at the end of the file

}  // namespace

// chosen ends as the last input marked on, since the loop overwrites it. The news block sits
// outside State, so it is cleared separately.
void Reset(const Script& script) {
    std::lock_guard lock(mutex);
    state = State{};
    ResetCaptureNews();
    state.script = script;
    for (const Input& in : script.inputs)
        if (in.on) state.chosen = in.Id();
}

std::optional<std::string> Chosen() {
    std::lock_guard lock(mutex);
    return state.chosen;
}

// Returns the live script without taking the lock. Edits made through it, to changes or
// freshInputs for instance, show in later answers.
Script& Current() { return state.script; }

std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return state.calls;
}

void ForgetCalls() {
    std::lock_guard lock(mutex);
    state.calls.clear();
}

// rfind at position 0 is a starts-with test.
std::vector<std::string> CallsOf(const std::string& prefix) {
    std::lock_guard lock(mutex);
    std::vector<std::string> found;
    for (const auto& call : state.calls)
        if (call.rfind(prefix, 0) == 0) found.push_back(call);
    return found;
}

// A subsequence match: the wanted calls must appear in this order, with other calls allowed
// between them. Calls A, X, B match {A, B} but not {B, A}. An empty list always matches.
bool CallsInOrder(const std::vector<std::string>& wanted) {
    std::lock_guard lock(mutex);
    auto next = wanted.begin();
    for (const auto& call : state.calls)
        if (next != wanted.end() && call == *next) ++next;
    return next == wanted.end();
}

void WatchCalls(std::function<void(const std::string&)> watch) {
    std::lock_guard lock(mutex);
    state.watch = std::move(watch);
}

// Returns true while the callback keeps the capture going. When the callback returns 0, the
// capture ends with kEndCallback and this returns false. A capture that is not running returns
// false without calling. The callback is non-null here, because BASS_RecordStart refuses a null
// one.
bool Deliver(const void* samples, std::uint32_t length, bool raiseChange) {
    {
        // Held through the callback, so that a stop from another thread waits for it as the real one does.
        std::lock_guard lock(mutex);
        if (!state.captureRunning) return false;
        if (state.callback(state.capture, samples, length, state.user) != 0) return true;
        state.captureRunning = false;
        state.endReasons[state.capture] = kEndCallback;
    }
    // A capture that ends by itself is a change the library reports.
    if (raiseChange) RaiseChange();
    return false;
}

// The reason is kept only if the capture was running. The change is raised outside the lock for
// the same reason as in Deliver.
void EndCapture(std::uint32_t reason, bool notify) {
    {
        std::lock_guard lock(mutex);
        if (state.captureRunning) state.endReasons[state.capture] = reason;
        state.captureRunning = false;
    }
    if (notify) RaiseChange();
}

// Lengthens the current capture's last gap. It does nothing before any capture or when there are
// no gaps yet.
void GrowLastGap(std::uint64_t frames) {
    std::lock_guard lock(mutex);
    if (state.capture == 0) return;
    std::vector<BassGap>& gaps = state.gaps[state.capture];
    if (!gaps.empty()) gaps.back().frames += frames;
}

void AddGap(std::uint64_t start, std::uint64_t frames) {
    std::lock_guard lock(mutex);
    if (state.capture != 0) state.gaps[state.capture].push_back({start, frames});
}

void MuteCapture() {
    std::lock_guard lock(mutex);
    if (state.capture != 0) state.muted.insert(state.capture);
}

// The change count rises even with no notify set. The return tells whether notify actually ran.
bool RaiseChange() {
    {
        std::lock_guard lock(mutex);
        ++state.script.changes;
        if (state.notify == nullptr) return false;
    }
    // Called under the lock on the other thread: a BASS_RecordSetNotify from the main thread waits
    // until the call has returned, as the real one does.
    bool called = false;
    // The wake thread rechecks notify under the lock, since it may have been cleared between the
    // two blocks. Joining makes the call synchronous, so `called` is read only after the thread is
    // done.
    std::thread wake([&called] {
        pthread_setname_np(pthread_self(), kWakeThreadName);
        std::lock_guard lock(mutex);
        if (state.notify == nullptr) return;
        state.notify(state.notifyUser);
        called = true;
    });
    wake.join();
    return called;
}

bool NotifySet() {
    std::lock_guard lock(mutex);
    return state.notify != nullptr;
}

bool CaptureRunning() {
    std::lock_guard lock(mutex);
    return state.captureRunning;
}

std::vector<std::uint8_t> LastStreamImage() {
    std::lock_guard lock(mutex);
    return state.streamImage;
}

bool StreamMemoryChangedWhileAlive() {
    std::lock_guard lock(mutex);
    return state.streamMemoryChanged;
}

bool StreamAlive() {
    std::lock_guard lock(mutex);
    return state.streamAlive;
}

}  // namespace scripted

using scripted::Hex;
using scripted::Num;
using scripted::Record;
using scripted::CheckStreamMemory;
using scripted::Input;
using scripted::state;

extern "C" {

std::uint32_t BASS_GetVersion(void) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_GetVersion()");
    return state.script.version;
}

// The device is open only when the scripted answer is nonzero.
BassBool BASS_RecordInit(int device) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordInit(" + std::to_string(device) + ")");
    if (state.script.recordInit != 0) state.recordOpen = true;
    return state.script.recordInit;
}

BassBool BASS_Init(int device, std::uint32_t frequency, std::uint32_t flags, void* window,
                   const void* classId) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_Init(" + std::to_string(device) + ", " + std::to_string(frequency) + ", " +
           std::to_string(flags) + ", " + (window ? "window" : "null") + ", " +
           (classId ? "class" : "null") + ")");
    return state.script.init;
}

const char* BASS_RecordGetInputName(int input) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordGetInputName(" + std::to_string(input) + ")");
    // The returned pointer stays valid until that input's name string changes or is destroyed, for
    // instance by BASS_RecordTakeInputs or Reset.
    return scripted::ValidInput(input) ? state.script.inputs[input].name.c_str() : nullptr;
}

std::uint32_t BASS_RecordGetInput(int input, float* volume) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordGetInput(" + std::to_string(input) + ")");
    // Both a bad index and an input with no scripted level give kInputError. The reported volume
    // is capped at 1.
    if (!scripted::ValidInput(input)) return kInputError;
    const auto& in = state.script.inputs[input];
    if (!in.level) return kInputError;
    if (volume != nullptr) *volume = std::min(*in.level, 1.0f);
    return in.on ? 0 : kInputOff;
}

BassBool BASS_RecordSetInput(int input, std::uint32_t flags, float volume) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordSetInput(" + std::to_string(input) + ", " + Hex(flags) + ", " + Num(volume) + ")");
    if (!scripted::ValidInput(input)) return 0;
    auto& in = state.script.inputs[input];
    // Tested before in.on is cleared: switching off the chosen input leaves no chosen input.
    if ((flags & kInputOff) && in.on && state.chosen == in.Id()) state.chosen.reset();
    if (flags & kInputOff) in.on = false;
    if (flags & kInputOn) {
        // The library's switch-on leaves every other input off.
        for (auto& other : state.script.inputs) other.on = false;
        in.on = true;
        state.chosen = in.Id();
    }
    // A negative volume leaves the level as it was.
    if (volume >= 0.0f) in.level = volume;
    return 1;
}

BassHandle BASS_RecordStart(std::uint32_t frequency, std::uint32_t channels, std::uint32_t flags,
                            BassRecordCallback callback, void* user) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordStart(" + std::to_string(frequency) + ", " + std::to_string(channels) + ", " +
           std::to_string(flags) + ", " + (callback ? "callback" : "null") + ", " +
           (user ? "user" : "null") + ")");
    // A scripted handle of 0 refuses every start. Otherwise each start takes the counter and then
    // advances it: with recordHandle 5, the capture gets 5 and the next one 6.
    if (state.script.recordHandle == 0 || callback == nullptr) return 0;
    state.callback = callback;
    state.user = user;
    state.capture = state.script.recordHandle++;
    state.captureRunning = true;
    // Made now, so that a capture's end stores its reason without allocating (a test may end it with
    // the process's memory held tight).
    state.endReasons[state.capture] = kEndRunning;
    return state.capture;
}

std::uint32_t BASS_ChannelIsActive(BassHandle handle) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_ChannelIsActive(" + std::to_string(handle) + ")");
    // Only the current handles can be running; any older handle reads as stopped.
    if (handle != 0 && handle == state.capture && state.captureRunning) return kChannelRunning;
    if (handle != 0 && handle == state.stream && state.streamAlive && state.playing) return kChannelRunning;
    return kChannelStopped;
}

BassBool BASS_ChannelStop(BassHandle handle) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_ChannelStop(" + std::to_string(handle) + ")");
    if (handle != 0 && handle == state.capture) {
        // Stopping the capture answers 1 even if it had already ended. Stopping the stream only
        // pauses it, and it stays alive until it is freed.
        if (state.captureRunning) state.endReasons[handle] = kEndStopped;
        state.captureRunning = false;
        return 1;
    }
    if (handle != 0 && handle == state.stream && state.streamAlive) {
        state.playing = false;
        return 1;
    }
    return 0;
}

BassHandle BASS_StreamCreateFile(BassBool fromMemory, const void* file, std::uint64_t offset,
                                 std::uint64_t length, std::uint32_t flags) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_StreamCreateFile(" + std::to_string(fromMemory) + ", " + (file ? "image" : "null") + ", " +
           std::to_string(offset) + ", " + std::to_string(length) + ", " + std::to_string(flags) + ")");
    // The offset moves the pointer into the caller's buffer. That buffer is read again at free
    // time, so it must outlive the stream.
    if (state.script.streamHandle == 0 || file == nullptr) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(file) + offset;
    // A take of hours is kept by its first bytes only, so that a test of one costs no copy of it.
    state.streamImage.assign(bytes, bytes + std::min<std::uint64_t>(length, scripted::kKeptStreamBytes));
    state.streamMemory = bytes;
    state.stream = state.script.streamHandle++;
    state.streamAlive = true;
    state.playing = false;
    return state.stream;
}

BassBool BASS_ChannelPlay(BassHandle handle, BassBool restart) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_ChannelPlay(" + std::to_string(handle) + ", " + std::to_string(restart) + ")");
    if (handle == 0 || handle != state.stream || !state.streamAlive) return 0;
    state.playing = true;
    return 1;
}

BassBool BASS_StreamFree(BassHandle handle) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_StreamFree(" + std::to_string(handle) + ")");
    if (handle == 0 || handle != state.stream || !state.streamAlive) return 0;
    scripted::CheckStreamMemory();
    state.streamAlive = false;
    state.playing = false;
    return 1;
}

// Clears the notify callback too, and answers whether the device had been open.
BassBool BASS_RecordFree(void) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordFree()");
    if (state.captureRunning) state.endReasons[state.capture] = kEndStopped;
    state.captureRunning = false;
    state.notify = nullptr;
    state.notifyUser = nullptr;
    const bool wasOpen = state.recordOpen;
    state.recordOpen = false;
    return wasOpen ? 1 : 0;
}

std::uint32_t BASS_RecordGetChanges(void) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordGetChanges()");
    return state.recordOpen ? state.script.changes : 0;
}

std::uint32_t BASS_RecordGetConnects(void) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordGetConnects()");
    return state.recordOpen ? state.script.connects : 0;
}

BassBool BASS_RecordSetNotify(BassNotifyProc notify, void* user) {
    std::lock_guard lock(scripted::mutex);
    Record(std::string("BASS_RecordSetNotify(") + (notify ? "notify" : "null") + ")");
    if (!state.recordOpen) return 0;
    state.notify = notify;
    state.notifyUser = user;
    return 1;
}

int BASS_RecordTakeInputs(void) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordTakeInputs()");
    if (!state.recordOpen) return -1;
    // A scripted fresh list replaces the inputs once and is then dropped; the answer is the input
    // count.
    if (state.script.freshInputs) {
        state.script.inputs = std::move(*state.script.freshInputs);
        state.script.freshInputs.reset();
    }
    return static_cast<int>(state.script.inputs.size());
}

int BASS_RecordGetChosen(void) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordGetChosen()");
    // kChosenAway means the chosen input's Id is no longer in the list, for example after
    // BASS_RecordTakeInputs swapped in one without it.
    if (!state.recordOpen || !state.chosen) return kChosenNone;
    for (std::size_t i = 0; i < state.script.inputs.size(); ++i)
        if (state.script.inputs[i].Id() == *state.chosen) return static_cast<int>(i);
    return kChosenAway;
}

std::uint32_t BASS_RecordGetEndReason(BassHandle handle) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordGetEndReason(" + std::to_string(handle) + ")");
    const auto found = state.endReasons.find(handle);
    // A handle that was never started reads as running.
    return found == state.endReasons.end() ? kEndRunning : found->second;
}

std::uint32_t BASS_RecordGetGaps(BassHandle handle, BassGap* gaps, std::uint32_t capacity) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordGetGaps(" + std::to_string(handle) + ", " + std::to_string(capacity) + ")");
    const auto found = state.gaps.find(handle);
    if (found == state.gaps.end()) return 0;
    const std::vector<BassGap>& noted = found->second;
    // Copies at most capacity gaps but returns the full count, so a first call with null gaps
    // gives the size to ask for.
    for (std::size_t i = 0; i < noted.size() && i < capacity && gaps != nullptr; ++i) gaps[i] = noted[i];
    return static_cast<std::uint32_t>(noted.size());
}

BassBool BASS_RecordGetMuted(BassHandle handle) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordGetMuted(" + std::to_string(handle) + ")");
    return state.muted.count(handle) != 0 ? 1 : 0;
}

// Checks and ends the stream but leaves the capture's state as it is.
BassBool BASS_Free(void) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_Free()");
    scripted::CheckStreamMemory();
    state.streamAlive = false;
    state.playing = false;
    return 1;
}

}  // extern "C"

// What the library tells of a running capture: its input away, its level changed by another program.
namespace scripted {
namespace {

// Kept outside State, so Reset clears it through ResetCaptureNews.
struct CaptureNews {
    std::set<BassHandle> away;
    std::map<BassHandle, std::pair<std::uint32_t, float>> levelChanges;  // count, last level
};
CaptureNews news;

void ResetCaptureNews() { news = CaptureNews{}; }

}  // namespace

// Stores the reason while the capture keeps running, and drops its away mark.
void EndingCapture(std::uint32_t reason) {
    std::lock_guard lock(mutex);
    if (!state.captureRunning) return;
    state.endReasons[state.capture] = reason;
    news.away.erase(state.capture);
}

void SetAway(bool away) {
    std::lock_guard lock(mutex);
    if (state.capture == 0) return;
    if (away) {
        news.away.insert(state.capture);
    } else {
        news.away.erase(state.capture);
    }
}

void ChangeLevelElsewhere(float level) {
    std::lock_guard lock(mutex);
    if (state.capture == 0) return;
    // The map entry is created at zero on first use, so the first change gives a count of 1.
    auto& [count, last] = news.levelChanges[state.capture];
    ++count;
    last = level;
}

}  // namespace scripted

// The machine's sleep during a capture.
namespace scripted {

// Kept per capture; a later call overwrites the earlier time.
void NoteSleptAt(std::int64_t millisecondsSinceEpoch) {
    std::lock_guard lock(mutex);
    if (state.capture != 0) state.sleptAt[state.capture] = millisecondsSinceEpoch;
}

void AddSleptGap(std::uint64_t start, std::uint64_t frames) {
    std::lock_guard lock(mutex);
    if (state.capture != 0) state.gaps[state.capture].push_back({start, frames, kGapSlept});
}

}  // namespace scripted

extern "C" {

// A capture that never had a level change answers 0 and leaves lastLevel untouched.
std::uint32_t BASS_RecordGetLevelChanges(BassHandle handle, float* lastLevel) {
    using scripted::news;
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordGetLevelChanges(" + std::to_string(handle) + ")");
    const auto found = news.levelChanges.find(handle);
    if (found == news.levelChanges.end()) return 0;
    if (lastLevel != nullptr) *lastLevel = found->second.second;
    return found->second.first;
}

BassBool BASS_RecordGetAway(BassHandle handle) {
    using scripted::news;
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordGetAway(" + std::to_string(handle) + ")");
    // Away holds only for the running current capture; once it stops or is replaced, the answer is
    // 0.
    return state.captureRunning && state.capture == handle && news.away.count(handle) != 0 ? 1 : 0;
}

BassBool BASS_RecordNoteSleep(BassBool sleeping) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordNoteSleep(" + std::to_string(sleeping) + ")");
    // The argument is only written down; the answer is whether a capture is running.
    return state.captureRunning ? 1 : 0;
}

std::int64_t BASS_RecordGetSleptAt(BassHandle handle) {
    std::lock_guard lock(scripted::mutex);
    Record("BASS_RecordGetSleptAt(" + std::to_string(handle) + ")");
    const auto found = state.sleptAt.find(handle);
    // Gives 0 when no sleep was noted for that handle.
    return found == state.sleptAt.end() ? 0 : found->second;
}

}  // extern "C"
