#include "InputList.h"

#include <algorithm>
#include <map>
#include <set>

namespace pelvaro::audio {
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
        if (offered || !ProfileForInput(card, port.name)) continue;
        behind.push_back(&port);
    }
    std::stable_sort(behind.begin(), behind.end(),
                     [](const CardPort* a, const CardPort* b) { return a->priority > b->priority; });
    return behind;
}

}  // namespace

std::optional<std::string> ProfileForInput(const Card& card, const std::string& port) {
    const CardPort* input = card.FindPort(port);
    if (input == nullptr || input->direction != PA_DIRECTION_INPUT) return std::nullopt;
    std::vector<const CardProfile*> candidates;
    for (const std::string& name : input->profiles) {
        const CardProfile* profile = card.FindProfile(name);
        if (profile != nullptr && profile->available) candidates.push_back(profile);
    }
    if (candidates.empty()) return std::nullopt;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CardProfile* a, const CardProfile* b) { return a->priority > b->priority; });
    for (const CardProfile* profile : candidates) {
        if (profile->name == card.activeProfile) return profile->name;
    }
    const std::string output = OutputPart(card.activeProfile);
    if (!output.empty()) {
        for (const CardProfile* profile : candidates) {
            if (OutputPart(profile->name) == output) return profile->name;
        }
    }
    return candidates.front()->name;
}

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
