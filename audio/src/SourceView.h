// The library's picture of the server's sources and cards: plain records, found by index or name.
// The connection keeps it current from the server's answers and events.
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

// One profile of a card: a set of its sinks and sources the card can run at once.
struct CardProfile {
    std::string name;  // "output:analog-stereo+input:analog-stereo", "a2dp_sink", "off", ...
    std::string description;
    std::uint32_t priority = 0;
    bool available = true;  // false: the server says activating it makes no sense ("available: no")

    bool operator==(const CardProfile&) const = default;
};

// One port of a card, whichever of its profiles is active.
struct CardPort {
    std::string name;  // the name the sources of the card give the same port
    std::string description;
    std::uint32_t priority = 0;
    int availability = PA_PORT_AVAILABLE_UNKNOWN;
    int direction = PA_DIRECTION_OUTPUT;  // PA_DIRECTION_{INPUT,OUTPUT}
    std::vector<std::string> profiles;    // the profiles that have the port

    bool operator==(const CardPort&) const = default;
};

// One card as the server last reported it.
struct Card {
    std::uint32_t index = 0;  // what its sources name as their card
    std::string name;
    std::string description;
    std::vector<CardProfile> profiles;  // in the server's order
    std::string activeProfile;
    std::vector<CardPort> ports;

    bool operator==(const Card&) const = default;

    const CardProfile* FindProfile(const std::string& profile) const;
    const CardPort* FindPort(const std::string& port) const;
};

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

    // The cards in the server's order. Found by name or index, like sources.
    const std::vector<Card>& Cards() const { return cards_; }
    const Card* FindCard(const std::string& name) const;
    const Card* FindCardIndex(std::uint32_t index) const;
    // The source of `card` whose usable ports include `port`, if one is there.
    const Source* SourceOfCardPort(const std::string& card, const std::string& port) const;

    // A full list of sources and cards: it replaces the view once it is complete.
    void BeginList();
    void AddListed(Source source);
    void AddListedCard(Card card);
    void FinishList();

    // One source's fresh description. Answers whether anything the library follows changed (not,
    // for instance, a source that was only suspended).
    bool Upsert(Source fresh);
    // A removal also reaches a list still being taken: the server may tell it between the list's
    // end and the end of the cards' list, and the removed source must not come back with the list.
    bool Remove(std::uint32_t index);
    // The same for a card.
    bool UpsertCard(Card fresh);
    bool RemoveCard(std::uint32_t index);
    bool SetDefault(std::string name);
    void Clear();

    // What the server accepted, until its own report comes.
    void NoteVolume(const std::string& name, const pa_cvolume& volume);
    void NoteActivePort(const std::string& name, const std::string& port);
    void NoteActiveProfile(const std::string& card, const std::string& profile);

private:
    std::vector<Source> sources_;
    std::vector<Source> incoming_;
    std::vector<Card> cards_;
    std::vector<Card> incomingCards_;
    std::string defaultSource_;
};

}  // namespace pelvaro::audio
