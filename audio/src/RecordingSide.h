// The recording side of the server: the list of inputs the program has taken, the input the user
// chose and the one that is on, and their levels, all by input identity (source and port, or card
// and port for a port behind another profile) on top of the server's view of sources and cards.
#pragma once

#include "InputChoice.h"
#include "InputList.h"
#include "SourceServer.h"
#include "SourceView.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelvaro::audio {

// All methods need the caller to serialise them (the library's call lock) and run off the loop thread
// without the server's lock held.
class RecordingSide {
public:
    // Each call that asks the server waits for it until this point at most.
    using Deadline = SourceServer::Deadline;

    // Takes the list of inputs of `server`; the server's default source is on, at its active port.
    explicit RecordingSide(std::shared_ptr<SourceServer> server);
    RecordingSide(const RecordingSide&) = delete;
    RecordingSide& operator=(const RecordingSide&) = delete;

    // Takes the server's current list of inputs, when it has one (while the server is away the last
    // list stays). A chosen port input that is back after it was away gets its port active again.
    // Answers the number of inputs.
    int TakeInputs(Deadline deadline);

    // The input's name, or null for no such input. Stays valid until the next TakeInputs().
    const char* InputName(int input) const;

    // The input's level, 0.0 to 1.0, and whether it is on, from the server's view. Nothing when
    // the input does not exist or is not there.
    struct InputState {
        bool on = false;
        float level = 0.0f;
    };
    std::optional<InputState> GetInput(int input);

    // Switches the input on (then every other is off), off, or leaves that state, and sets its level
    // unless `level` is nothing. Switching a port input on makes its port the source's active one;
    // for a port behind another profile of its card it first activates a profile that has it (see
    // ProfileForInput) and waits for the source that profile brings, which is then the one
    // that is on, at that port, with its own level. False when the input is not there, the server
    // refused or the new profile's source did not come in time; a failed switch-on leaves no input on
    // (no choice), as does switching the input that is on off, except for a profile's source that
    // is late: the pick stays the choice, nothing stands in for it, and it is on once its source
    // comes. Between connections it connects at once; while the server is away, switching an input
    // on still makes it the choice, which is on once it is back.
    enum class Switch { Keep, On, Off };
    bool SetInput(int input, Switch change, std::optional<float> level, Deadline deadline);

    // The input capture is to read from, with its port made active first: the one the program was
    // shown on when it took its list last, and only that. While the program shows the choice and it
    // is not there (a server that has just restarted may set its devices up a moment later), it is
    // waited for within `deadline`, less the time the stream needs. Nothing when it does not come,
    // no input is on, the server cannot be reached or the port cannot be made active.
    std::optional<InputId> PrepareCapture(Deadline deadline);

    // Where the user's choice is in the list taken last: its index, kNoChoice, or kChoiceAway while
    // it is not in that list (unplugged, or not set up yet by a server that restarted), and while a
    // chosen card's port is behind a profile that is not active (another program switched it).
    static constexpr int kNoChoice = -1;
    static constexpr int kChoiceAway = -2;
    int Chosen() const;

    // Counts the captures the program holds (from their start until it releases them): while there
    // is one, the default source does not stand in for a vanished one, so a start then fails rather
    // than recording from another source unseen.
    void CaptureHeld(int change);

private:
    // The source and port the input stands for in the current view: the input itself for one of a
    // source; for a card's port the source of that card that offers it, once a profile that has it
    // is active. Nothing while it is not there. Lock held.
    std::optional<InputId> Resolve(const InputId& id) const;
    // Whether the input is a card's port that a profile switch can bring. Lock held.
    bool Switchable(const InputId& id) const;
    // Switches the input on: a profile of its card that has the port first, when it needs one; then
    // its port. The source and port it stands for; nothing when that failed (the choice is then
    // dropped) or a profile's source is late (the choice then awaits it).
    std::optional<InputId> SwitchOn(const InputId& id, Deadline deadline);
    // Makes the port of `target` its source's active one where it is not; reads the source's level
    // afresh then, or when `fresh` (a source that has just come). False when the server refused.
    bool MakeActive(const InputId& target, bool fresh, Deadline deadline);
    // Whether the choice waits for the source of the profile switched for it. Lock held.
    bool AwaitingSource() const;
    // The input that is on, resolved on the current view: none without a choice; the choice while it
    // is there; while it is not, no capture is held and no profile's source is awaited for it, the
    // server's default source at its active port. Lock held.
    std::optional<InputId> OnInput() const;
    // Whether the input is there in the current view. Lock held.
    bool Present(const InputId& id) const;
    // Whether `entry` of the list stands for the input `on`. Lock held.
    bool Shows(const InputEntry& entry, const InputId& on) const;
    const InputEntry* EntryOf(int input) const;

    const std::shared_ptr<SourceServer> server_;
    std::vector<InputEntry> inputs_;
    // Guarded by the server's lock: the input last switched on, kept by identity, so that a device
    // plugged in again, or back after the server restarted, is on again.
    InputChoice choice_;
    int heldCaptures_ = 0;
};

}  // namespace pelvaro::audio
