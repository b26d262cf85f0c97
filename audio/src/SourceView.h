// The library's picture of the server's sources, and the recording inputs made from it. Plain data,
// built from the fields of libpulse's source descriptions; the connection keeps it current from the
// server's answers and events.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelvaro::audio {

// One port of a source: a jack or a microphone of a sound card.
struct Port {
    std::string name;  // the server's name, fixed for the hardware
    std::string description;
    std::uint32_t priority = 0;
    int availability = PA_PORT_AVAILABLE_UNKNOWN;  // PA_PORT_AVAILABLE_{UNKNOWN,NO,YES}

    bool operator==(const Port&) const = default;
};

// One source as the server last reported it.
struct Source {
    std::uint32_t index = 0;  // the server's index: changes when a device is plugged in again
    std::string name;         // the server's name: what identifies the device
    std::string description;
    pa_cvolume volume{};
    pa_channel_map channelMap{};  // the positions of its channels, in their order
    bool mute = false;  // muted on the server: it delivers silence
    std::uint32_t card = PA_INVALID_INDEX;
    std::vector<Port> ports;  // in the server's order
    std::string activePort;   // empty: the source has no ports

    // The ports a user can record from: those not known to be unplugged, highest priority first
    // (the server's order among equals).
    std::vector<const Port*> UsablePorts() const;
    bool HasUsablePort(const std::string& port) const;
};

Source SourceFromInfo(const pa_source_info& info);

// The sources in the server's order and its default source. Entries are found by index or name,
// whatever order the server lists them in; no source is ever held twice.
class SourceView {
public:
    const std::vector<Source>& Sources() const { return sources_; }
    const std::string& DefaultSource() const { return defaultSource_; }
    const Source* Find(const std::string& name) const;
    const Source* FindIndex(std::uint32_t index) const;
    // The indices of the sources that belong to `card`.
    std::vector<std::uint32_t> SourcesOfCard(std::uint32_t card) const;

    // A full list: it replaces the view once it is complete.
    void BeginList();
    void AddListed(Source source);
    void FinishList();

    // One source's fresh description. Answers whether anything the library follows changed (not,
    // for instance, a source that was only suspended).
    bool Upsert(Source fresh);
    bool Remove(std::uint32_t index);
    bool SetDefault(std::string name);
    void Clear();

    // What the server accepted, until its own report comes.
    void NoteVolume(const std::string& name, const pa_cvolume& volume);
    void NoteActivePort(const std::string& name, const std::string& port);

private:
    std::vector<Source> sources_;
    std::vector<Source> incoming_;
    std::string defaultSource_;
};

// What an input is: its source, and the port of that source it stands for. An empty port stands
// for the source at whatever port is active.
struct InputId {
    std::string source;
    std::string port;

    bool operator==(const InputId&) const = default;
};

// One recording input as the list shows it.
struct InputEntry {
    InputId id;
    std::string text;      // distinct within the list
    std::string soloPort;  // an input of a whole source: its one usable port, if it has one
};

// The inputs of the sources, in their order: a source with two or more usable ports gives one
// input per such port, "<port> – <source>"; any other source one input named by its description.
// Equal texts get " (2)", " (3)" ... appended, from the second on.
std::vector<InputEntry> ListInputs(const std::vector<Source>& sources);

}  // namespace pelvaro::audio
