#include "SourceView.h"

#include <algorithm>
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

const Source* SourceView::Find(const std::string& name) const {
    const auto at = std::find_if(sources_.begin(), sources_.end(),
                                 [&](const Source& s) { return s.name == name; });
    return at == sources_.end() ? nullptr : &*at;
}

const Source* SourceView::FindIndex(std::uint32_t index) const {
    const auto at = std::find_if(sources_.begin(), sources_.end(),
                                 [&](const Source& s) { return s.index == index; });
    return at == sources_.end() ? nullptr : &*at;
}

std::vector<std::uint32_t> SourceView::SourcesOfCard(std::uint32_t card) const {
    std::vector<std::uint32_t> indices;
    if (card == PA_INVALID_INDEX) return indices;
    for (const Source& source : sources_) {
        if (source.card == card) indices.push_back(source.index);
    }
    return indices;
}

void SourceView::BeginList() { incoming_.clear(); }

void SourceView::AddListed(Source source) {
    // A list never holds one source twice; should a server repeat one, its last description counts.
    const auto same = std::find_if(incoming_.begin(), incoming_.end(), [&](const Source& s) {
        return s.index == source.index || s.name == source.name;
    });
    if (same != incoming_.end()) {
        *same = std::move(source);
    } else {
        incoming_.push_back(std::move(source));
    }
}

void SourceView::FinishList() {
    sources_ = std::move(incoming_);
    incoming_.clear();
}

bool SourceView::Upsert(Source fresh) {
    // By index first; by name for an entry whose removal never came (the device is back under a
    // new index), so a name is never listed twice.
    auto at = std::find_if(sources_.begin(), sources_.end(),
                           [&](const Source& s) { return s.index == fresh.index; });
    if (at == sources_.end()) {
        at = std::find_if(sources_.begin(), sources_.end(),
                          [&](const Source& s) { return s.name == fresh.name; });
    }
    if (at == sources_.end()) {
        sources_.push_back(std::move(fresh));
        return true;
    }
    // Another source under the index of a stale entry of the same name: that entry goes.
    const auto twin = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) {
        return &s != &*at && s.name == fresh.name;
    });
    const bool changed = !SameFollowed(*at, fresh) || twin != sources_.end();
    *at = std::move(fresh);
    if (twin != sources_.end()) sources_.erase(twin);
    return changed;
}

bool SourceView::Remove(std::uint32_t index) {
    const auto before = sources_.size();
    std::erase_if(sources_, [&](const Source& s) { return s.index == index; });
    return sources_.size() != before;
}

bool SourceView::SetDefault(std::string name) {
    if (name == defaultSource_) return false;
    defaultSource_ = std::move(name);
    return true;
}

void SourceView::Clear() {
    sources_.clear();
    incoming_.clear();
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

std::vector<InputEntry> ListInputs(const std::vector<Source>& sources) {
    std::vector<InputEntry> inputs;
    for (const Source& source : sources) {
        const auto usable = source.UsablePorts();
        if (usable.size() < 2) {
            inputs.push_back({{source.name, ""}, source.description, usable.empty() ? "" : usable[0]->name});
            continue;
        }
        for (const Port* port : usable) {
            inputs.push_back({{source.name, port->name}, port->description + " \u2013 " + source.description, ""});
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
