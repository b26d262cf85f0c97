// The user's choice of input, kept by identity, and what the program was shown of it when it took
// its list last. Every change of the choice goes through here.
#pragma once

#include "InputList.h"

#include <optional>
#include <string>
#include <utility>

namespace pelvaro::audio {

class InputChoice {
public:
    // The chosen input; nothing: every input is off.
    const std::optional<InputId>& Id() const { return id_; }

    // The user's pick: the choice from now on, and what the program shows. `there`: it is in the
    // server's view now (false while the server is away: it is on once the server is back with it).
    void Pick(InputId id, bool there) {
        id_ = std::move(id);
        away_ = !there;
        awaited_.clear();
        shownStandIn_.reset();
    }
    // The pick of a card's port whose profile was switched for it, its source not come yet: it is
    // the choice and is shown as such, and nothing stands in for it while `profile` is active.
    void PickAwaiting(InputId id, std::string profile) {
        Pick(std::move(id), false);
        awaited_ = std::move(profile);
    }
    // No input is chosen.
    void Drop() {
        id_.reset();
        away_ = false;
        awaited_.clear();
        shownStandIn_.reset();
    }

    // The program took its list: the choice is in it (`there`), or `standIn` (a source's name) is
    // shown on in its place, or nothing is on (empty). While the server is away the program shows
    // the choice as it was.
    void Listed(bool there, std::string standIn) {
        away_ = !there;
        if (there) awaited_.clear();
        shownStandIn_.reset();
        if (!there && !standIn.empty()) shownStandIn_ = std::move(standIn);
    }
    void ListedWhileServerAway() { shownStandIn_.reset(); }

    // The choice was not there when the program took its list last.
    bool Away() const { return away_; }
    // The profile a pick waits in for its source; empty when no pick waits.
    const std::string& AwaitedProfile() const { return awaited_; }
    // The source the program was shown on in place of the choice at its last list, if one was.
    const std::optional<std::string>& ShownStandIn() const { return shownStandIn_; }

private:
    std::optional<InputId> id_;
    bool away_ = false;
    std::string awaited_;
    std::optional<std::string> shownStandIn_;
};

}  // namespace pelvaro::audio
