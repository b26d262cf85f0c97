// The recording side of the server: its sources as the library's inputs, which one is on, their levels.
#pragma once

#include "PulseConnection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelvaro::audio {

// All methods need the caller to serialise them (the library's call lock) and run off the loop thread
// without the loop lock held.
class RecordingSide {
public:
    // Connects and takes the list of sources in the server's order; the server's default source is on.
    // Answers null when no server answers within `timeout`.
    static std::unique_ptr<RecordingSide> Open(std::chrono::milliseconds timeout);

    const std::shared_ptr<PulseConnection>& Connection() const { return connection_; }

    int InputCount() const { return static_cast<int>(inputs_.size()); }

    // The input's name (its source's description), or null for no such input. Stays valid as long
    // as this object.
    const char* InputName(int input) const;

    // The input's level, 0.0 to 1.0, and whether it is on. Nothing when the input does not exist,
    // its source has vanished or the server does not answer.
    struct InputState {
        bool on = false;
        float level = 0.0f;
    };
    std::optional<InputState> GetInput(int input);

    // Switches the input on (then every other is off), off, or leaves that state, and sets its level
    // unless `level` is nothing. False when the input or its source is gone or the server refused.
    enum class Switch { Keep, On, Off };
    bool SetInput(int input, Switch change, std::optional<float> level);

    // The source name capture reads from, or nothing when no input is on.
    std::optional<std::string> OnSourceName() const;

private:
    struct Input {
        std::uint32_t index = 0;  // the server's source index
        std::string name;         // the server's source name
        std::string description;
    };
    struct SourceState {
        pa_cvolume volume{};
    };

    explicit RecordingSide(std::shared_ptr<PulseConnection> connection);
    bool ReadSources();                                // loop lock held
    std::optional<SourceState> QuerySource(int input);  // loop lock held

    std::shared_ptr<PulseConnection> connection_;
    std::vector<Input> inputs_;
    int onInput_ = -1;
};

}  // namespace pelvaro::audio
