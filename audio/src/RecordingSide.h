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
class RecordingSide final : private PulseConnection::Follower {
public:
    // Follows `connection`, takes its list of sources; the server's default source is on.
    explicit RecordingSide(std::shared_ptr<PulseConnection> connection);
    ~RecordingSide() override;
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
    // is one, the input that is on stays on when its source vanishes, so a start then fails rather
    // than recording from another source unseen.
    void CaptureHeld(int change);

private:
    struct Input {
        std::string name;  // the server's source name
        std::string description;
    };

    // Loop lock held: the source that is on vanished, so the server's default source is on.
    void ViewChanged() override;
    const PulseConnection::Source* SourceOf(int input) const;  // loop lock held

    const std::shared_ptr<PulseConnection> connection_;
    std::vector<Input> inputs_;
    std::optional<std::string> onSource_;  // guarded by the loop lock
    int heldCaptures_ = 0;                 // guarded by the loop lock
};

}  // namespace pelvaro::audio
