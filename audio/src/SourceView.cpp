#include "SourceView.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace pelvaro::audio {
namespace {

std::string Text(const char* text) { return text != nullptr ? text : ""; }

bool SameVolume(const pa_cvolume& a, const pa_cvolume& b) { return pa_cvolume_equal(&a, &b) != 0; }

// Also for maps that are not valid (a source described without one): libpulse's comparison
// refuses those.
bool SameMap(const pa_channel_map& a, const pa_channel_map& b) {
    return a.channels == b.channels && std::equal(a.map, a.map + std::min<unsigned>(a.channels, PA_CHANNELS_MAX), b.map);
}

bool SameFollowed(const Source& a, const Source& b) {
    return a.index == b.index && a.name == b.name && a.description == b.description && SameVolume(a.volume, b.volume) &&
           SameMap(a.channelMap, b.channelMap) && a.mute == b.mute && a.ports == b.ports && a.activePort == b.activePort;
}

// Sources and cards are kept alike: by index, and by name for an entry whose removal never came.
template <class Entry>
const Entry* FindEntry(const std::vector<Entry>& entries, const std::function<bool(const Entry&)>& match) {
    const auto at = std::find_if(entries.begin(), entries.end(), match);
    return at == entries.end() ? nullptr : &*at;
}

// A list never holds one entry twice; should a server repeat one, its last description counts.
template <class Entry>
void AddOnce(std::vector<Entry>& incoming, Entry entry) {
    const auto same = std::find_if(incoming.begin(), incoming.end(), [&](const Entry& e) {
        return e.index == entry.index || e.name == entry.name;
    });
    if (same != incoming.end()) {
        *same = std::move(entry);
    } else {
        incoming.push_back(std::move(entry));
    }
}

// By index first; by name for an entry whose removal never came (the device is back under a new
// index), so a name is never listed twice. Answers whether anything `same` compares changed.
template <class Entry>
bool UpsertEntry(std::vector<Entry>& entries, Entry fresh, bool (*same)(const Entry&, const Entry&)) {
    auto at = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.index == fresh.index; });
    if (at == entries.end()) {
        at = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == fresh.name; });
    }
    if (at == entries.end()) {
        entries.push_back(std::move(fresh));
        return true;
    }
    // Another entry under the index of a stale one of the same name: that one goes.
    const auto twin = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
        return &e != &*at && e.name == fresh.name;
    });
    const bool changed = !same(*at, fresh) || twin != entries.end();
    *at = std::move(fresh);
    if (twin != entries.end()) entries.erase(twin);
    return changed;
}

template <class Entry>
bool RemoveEntry(std::vector<Entry>& entries, std::uint32_t index) {
    const auto before = entries.size();
    std::erase_if(entries, [&](const Entry& e) { return e.index == index; });
    return entries.size() != before;
}

bool SameCard(const Card& a, const Card& b) { return a == b; }

}  // namespace

std::vector<const Port*> Source::UsablePorts() const {
    std::vector<const Port*> usable;
    for (const Port& port : ports) {
        if (port.availability != PA_PORT_AVAILABLE_NO) usable.push_back(&port);
    }
    std::stable_sort(usable.begin(), usable.end(),
                     [](const Port* a, const Port* b) { return a->priority > b->priority; });
    return usable;
}

bool Source::HasUsablePort(const std::string& port) const {
    return std::any_of(ports.begin(), ports.end(), [&](const Port& p) {
        return p.name == port && p.availability != PA_PORT_AVAILABLE_NO;
    });
}

Source SourceFromInfo(const pa_source_info& info) {
    Source source;
    source.index = info.index;
    source.name = Text(info.name);
    source.description = Text(info.description);
    source.volume = info.volume;
    source.channelMap = info.channel_map;
    source.mute = info.mute != 0;
    source.card = info.card;
    if (info.ports != nullptr) {
        for (std::uint32_t i = 0; i < info.n_ports; ++i) {
            const pa_source_port_info* port = info.ports[i];
            if (port == nullptr) continue;
            source.ports.push_back({Text(port->name), Text(port->description), port->priority,
                                    port->available});
        }
    }
    if (info.active_port != nullptr) source.activePort = Text(info.active_port->name);
    return source;
}

const CardProfile* Card::FindProfile(const std::string& profile) const {
    return FindEntry<CardProfile>(profiles, [&](const CardProfile& p) { return p.name == profile; });
}

const CardPort* Card::FindPort(const std::string& port) const {
    return FindEntry<CardPort>(ports, [&](const CardPort& p) { return p.name == port; });
}

namespace {

// The output part of a profile's name: "output:X" of "output:X+input:Y"; empty for a profile
// without one ("input:Y", "off", a Bluetooth profile).
std::string OutputPart(const std::string& profile) {
    std::size_t start = 0;
    while (start <= profile.size()) {
        const std::size_t end = std::min(profile.find('+', start), profile.size());
        const std::string part = profile.substr(start, end - start);
        if (part.rfind("output:", 0) == 0) return part;
        start = end + 1;
    }
    return "";
}

}  // namespace

std::optional<std::string> Card::ProfileForInput(const std::string& port) const {
    const CardPort* input = FindPort(port);
    if (input == nullptr || input->direction != PA_DIRECTION_INPUT) return std::nullopt;
    std::vector<const CardProfile*> candidates;
    for (const std::string& name : input->profiles) {
        const CardProfile* profile = FindProfile(name);
        if (profile != nullptr && profile->available) candidates.push_back(profile);
    }
    if (candidates.empty()) return std::nullopt;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CardProfile* a, const CardProfile* b) { return a->priority > b->priority; });
    for (const CardProfile* profile : candidates) {
        if (profile->name == activeProfile) return profile->name;
    }
    const std::string output = OutputPart(activeProfile);
    if (!output.empty()) {
        for (const CardProfile* profile : candidates) {
            if (OutputPart(profile->name) == output) return profile->name;
        }
    }
    return candidates.front()->name;
}

Card CardFromInfo(const pa_card_info& info) {
    Card card;
    card.index = info.index;
    card.name = Text(info.name);
    if (info.proplist != nullptr) card.description = Text(pa_proplist_gets(info.proplist, PA_PROP_DEVICE_DESCRIPTION));
    if (card.description.empty()) card.description = card.name;
    if (info.profiles2 != nullptr) {
        for (std::uint32_t i = 0; i < info.n_profiles; ++i) {
            const pa_card_profile_info2* profile = info.profiles2[i];
            if (profile == nullptr) continue;
            card.profiles.push_back({Text(profile->name), Text(profile->description), profile->priority,
                                     profile->available != 0});
        }
    } else if (info.profiles != nullptr) {
        for (std::uint32_t i = 0; i < info.n_profiles; ++i) {
            const pa_card_profile_info& profile = info.profiles[i];
            card.profiles.push_back({Text(profile.name), Text(profile.description), profile.priority, true});
        }
    }
    if (info.active_profile2 != nullptr) {
        card.activeProfile = Text(info.active_profile2->name);
    } else if (info.active_profile != nullptr) {
        card.activeProfile = Text(info.active_profile->name);
    }
    if (info.ports != nullptr) {
        for (std::uint32_t i = 0; i < info.n_ports; ++i) {
            const pa_card_port_info* port = info.ports[i];
            if (port == nullptr) continue;
            CardPort kept{Text(port->name), Text(port->description), port->priority, port->available,
                          port->direction, {}};
            if (port->profiles2 != nullptr) {
                for (std::uint32_t p = 0; p < port->n_profiles; ++p) {
                    if (port->profiles2[p] != nullptr) kept.profiles.push_back(Text(port->profiles2[p]->name));
                }
            } else if (port->profiles != nullptr) {
                for (std::uint32_t p = 0; p < port->n_profiles; ++p) {
                    if (port->profiles[p] != nullptr) kept.profiles.push_back(Text(port->profiles[p]->name));
                }
            }
            card.ports.push_back(std::move(kept));
        }
    }
    return card;
}

const Source* SourceView::Find(const std::string& name) const {
    return FindEntry<Source>(sources_, [&](const Source& s) { return s.name == name; });
}

const Source* SourceView::FindIndex(std::uint32_t index) const {
    return FindEntry<Source>(sources_, [&](const Source& s) { return s.index == index; });
}

std::vector<std::uint32_t> SourceView::SourcesOfCard(std::uint32_t card) const {
    std::vector<std::uint32_t> indices;
    if (card == PA_INVALID_INDEX) return indices;
    for (const Source& source : sources_) {
        if (source.card == card) indices.push_back(source.index);
    }
    return indices;
}

const Card* SourceView::FindCard(const std::string& name) const {
    return FindEntry<Card>(cards_, [&](const Card& c) { return c.name == name; });
}

const Card* SourceView::FindCardIndex(std::uint32_t index) const {
    return FindEntry<Card>(cards_, [&](const Card& c) { return c.index == index; });
}

const Source* SourceView::SourceOfCardPort(const std::string& card, const std::string& port) const {
    const Card* found = FindCard(card);
    if (found == nullptr) return nullptr;
    const auto at = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) {
        return s.card == found->index && s.HasUsablePort(port);
    });
    return at == sources_.end() ? nullptr : &*at;
}

void SourceView::BeginList() {
    incoming_.clear();
    incomingCards_.clear();
}

void SourceView::AddListedCard(Card card) {
    AddOnce(incomingCards_, std::move(card));
}

void SourceView::AddListed(Source source) {
    AddOnce(incoming_, std::move(source));
}

void SourceView::FinishList() {
    sources_ = std::move(incoming_);
    incoming_.clear();
    cards_ = std::move(incomingCards_);
    incomingCards_.clear();
}

bool SourceView::Upsert(Source fresh) {
    return UpsertEntry(sources_, std::move(fresh), &SameFollowed);
}

bool SourceView::Remove(std::uint32_t index) {
    RemoveEntry(incoming_, index);
    return RemoveEntry(sources_, index);
}

bool SourceView::UpsertCard(Card fresh) {
    return UpsertEntry(cards_, std::move(fresh), &SameCard);
}

bool SourceView::RemoveCard(std::uint32_t index) {
    RemoveEntry(incomingCards_, index);
    return RemoveEntry(cards_, index);
}

bool SourceView::SetDefault(std::string name) {
    if (name == defaultSource_) return false;
    defaultSource_ = std::move(name);
    return true;
}

void SourceView::Clear() {
    sources_.clear();
    incoming_.clear();
    cards_.clear();
    incomingCards_.clear();
    defaultSource_.clear();
}

void SourceView::NoteVolume(const std::string& name, const pa_cvolume& volume) {
    for (Source& source : sources_) {
        if (source.name == name) source.volume = volume;
    }
}

void SourceView::NoteActivePort(const std::string& name, const std::string& port) {
    for (Source& source : sources_) {
        if (source.name == name) source.activePort = port;
    }
}

void SourceView::NoteActiveProfile(const std::string& card, const std::string& profile) {
    for (Card& entry : cards_) {
        if (entry.name == card) entry.activeProfile = profile;
    }
}

namespace {

// The input ports of `card` that only a profile other than the active one offers: no source of the
// card has them, they are not known to be unplugged and an available profile has them; highest
// priority first.
std::vector<const CardPort*> PortsBehindProfiles(const Card& card, const std::vector<Source>& sources) {
    std::vector<const CardPort*> behind;
    for (const CardPort& port : card.ports) {
        if (port.direction != PA_DIRECTION_INPUT || port.availability == PA_PORT_AVAILABLE_NO) continue;
        const bool offered = std::any_of(sources.begin(), sources.end(), [&](const Source& s) {
            return s.card == card.index && std::any_of(s.ports.begin(), s.ports.end(),
                                                       [&](const Port& p) { return p.name == port.name; });
        });
        if (offered || !card.ProfileForInput(port.name)) continue;
        behind.push_back(&port);
    }
    std::stable_sort(behind.begin(), behind.end(),
                     [](const CardPort* a, const CardPort* b) { return a->priority > b->priority; });
    return behind;
}

}  // namespace

std::vector<InputEntry> ListInputs(const std::vector<Source>& sources, const std::vector<Card>& cards) {
    std::vector<InputEntry> inputs;
    for (const Source& source : sources) {
        const auto usable = source.UsablePorts();
        if (usable.size() < 2) {
            inputs.push_back({{source.name, "", ""}, source.description, usable.empty() ? "" : usable[0]->name});
            continue;
        }
        for (const Port* port : usable) {
            inputs.push_back({{source.name, port->name, ""}, port->description + " \u2013 " + source.description, ""});
        }
    }
    for (const Card& card : cards) {
        for (const CardPort* port : PortsBehindProfiles(card, sources)) {
            inputs.push_back({{"", port->name, card.name}, port->description + " \u2013 " + card.description, ""});
        }
    }
    // Equal texts are told apart in list order, by a number no other entry shows already.
    std::set<std::string> taken;
    for (const InputEntry& input : inputs) taken.insert(input.text);
    std::map<std::string, int> seen;
    for (InputEntry& input : inputs) {
        int& count = seen[input.text];
        if (++count == 1) continue;
        std::string text;
        do {
            text = input.text + " (" + std::to_string(count) + ")";
        } while (taken.count(text) != 0 && ++count);
        taken.insert(text);
        input.text = std::move(text);
    }
    return inputs;
}

}  // namespace pelvaro::audio
