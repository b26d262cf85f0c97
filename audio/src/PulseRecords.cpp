/*
 * Copies libpulse's source and card descriptions into the library's own records. Every string
 * becomes a std::string, so the records hold their own text and no libpulse pointers. Each
 * function takes one info struct and returns a filled record; they share no state.
 */
#include "PulseRecords.h"

#include <utility>

namespace pelvaro::audio {
namespace {

// A null pointer becomes the empty string, because building a std::string from null is undefined.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

Source SourceFromInfo(const pa_source_info& info) {
    Source source;
    source.index = info.index;
    source.name = Text(info.name);
    source.description = Text(info.description);
    source.volume = info.volume;
    source.channelMap = info.channel_map;
    source.mute = info.mute != 0;
    source.card = info.card;
    // A null ports array leaves the list empty. Null entries are skipped, so the list can be
    // shorter than n_ports.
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

Card CardFromInfo(const pa_card_info& info) {
    Card card;
    card.index = info.index;
    card.name = Text(info.name);
    // The description comes from the proplist's device description. When that is missing or empty,
    // the card's name stands in.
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
    // When neither active-profile field is set, activeProfile stays empty.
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
            // Like the card's own profiles, the second-generation list wins when both are present.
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

}  // namespace pelvaro::audio
