// The recording inputs made from the view of sources and cards: what an input is, the list the
// program is shown, and the profile a card switches to for an input port that only another of its
// profiles offers.
#pragma once

#include "SourceView.h"

#include <optional>
#include <string>
#include <vector>

namespace pelvaro::audio {

// What an input is: its source, and the port of that source it stands for. An empty port stands
// for the source at whatever port is active. An input port of a card that only another of the
// card's profiles offers is the card and that port, with no source: the source is known only once
// the profile that brings it is active, and then the input resolves to that source and port.
struct InputId {
    std::string source;
    std::string port;
    std::string card;  // only for the input of a card's port; then `source` is empty

    bool operator==(const InputId&) const = default;
};

// One recording input as the list shows it.
struct InputEntry {
    InputId id;
    std::string text;      // distinct within the list
    std::string soloPort;  // an input of a whole source: its one usable port, if it has one
};

// The profile of `card` a switch to its input port `port` activates: the active one when it has the
// port; else one that has it and keeps the active profile's output part ("output:X" of
// "output:X+input:Y", or of "output:X" alone); else the one of highest priority that has it. Never a
// profile that is not available; nothing when no profile fits.
std::optional<std::string> ProfileForInput(const Card& card, const std::string& port);

// The inputs of the sources, in their order: a source with two or more usable ports gives one
// input per such port, "<port> – <source>"; any other source one input named by its description.
// Then, card by card, each input port that no source of its card offers, that is not known to be
// unplugged and that an available profile has: "<port> – <card>", highest priority first.
// Equal texts get " (2)", " (3)" ... appended, from the second on.
std::vector<InputEntry> ListInputs(const std::vector<Source>& sources, const std::vector<Card>& cards = {});

}  // namespace pelvaro::audio
