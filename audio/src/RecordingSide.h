// The recording side of the server: the list of inputs the program has taken, which one is on, and
// their levels, all by source name on top of the connection's view of the server.
#pragma once

#include "PulseConnection.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelvaro::audio {

// All methods need the caller to serialise them (the library's call lock) and run off the loop thread
// without the loop lock held.
class RecordingSide {
public:
    // Takes the list of sources of `connection`; the server's default source is on.
    explicit RecordingSide(std::shared_ptr<PulseConnection> connection);
    RecordingSide(const RecordingSide&) = delete;
    RecordingSide& operator=(const RecordingSide&) = delete;

    const std::shared_ptr<PulseConnection>& Connection() const { return connection_; }

    // Takes the connection's current list of sources as the inputs, when it has one (while the
    // server is away the last list stays). Answers the number of inputs.
    int TakeInputs();

    // The input's name (its source's description), or null for no such input. Stays valid until
    // the next TakeInputs().
    const char* InputName(int input) const;

    // The input's level, 0.0 to 1.0, and whether it is on, from the connection's view. Nothing when
    // the input does not exist or its source is not there.
    struct InputState {
        bool on = false;
        float level = 0.0f;
    };
    std::optional<InputState> GetInput(int input);

    // Switches the input on (then every other is off), off, or leaves that state, and sets its level
    // unless `level` is nothing. False when the input or its source is gone or the server refused;
    // a failed switch-on leaves no input on.
    enum class Switch { Keep, On, Off };
    bool SetInput(int input, Switch change, std::optional<float> level);

    // The source name capture reads from, or nothing when no input is on or its source is not there.
    std::optional<std::string> OnSourceName();

    // Counts the captures the program holds (from their start until it releases them): while there
    // is one, the default source does not stand in for a vanished one, so a start then fails rather
    // than recording from another source unseen.
    void CaptureHeld(int change);

private:
    struct Input {
        std::string name;  // the server's source name
        std::string description;
    };

    // The source capture reads from: the one chosen while it is there; while it is not, and no
    // capture is held, the server's default source. Loop lock held.
    std::optional<std::string> OnSource() const;
    const PulseConnection::Source* SourceOf(int input) const;  // loop lock held

    const std::shared_ptr<PulseConnection> connection_;
    std::vector<Input> inputs_;
    // Guarded by the loop lock: the source last switched on (none: every input is off), kept by
    // name, so that a device plugged in again, or back after the server restarted, is on again.
    std::optional<std::string> chosen_;
    int heldCaptures_ = 0;
};

}  // namespace pelvaro::audio
