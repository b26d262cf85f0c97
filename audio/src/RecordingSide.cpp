#include "RecordingSide.h"

#include "Timings.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace pelvaro::audio {

RecordingSide::RecordingSide(std::shared_ptr<SourceServer> server) : server_(std::move(server)) {
    std::lock_guard lock(*server_);
    choice_.Pick(InputId{server_->View().DefaultSource(), "", ""}, true);
    inputs_ = ListInputs(server_->View().Sources(), server_->View().Cards());
}

std::optional<InputId> RecordingSide::Resolve(const InputId& id) const {
    if (id.source.empty()) {
        const Source* source = server_->View().SourceOfCardPort(id.card, id.port);
        if (source == nullptr) return std::nullopt;
        return InputId{source->name, id.port, ""};
    }
    const Source* source = server_->View().Find(id.source);
    if (source == nullptr || (!id.port.empty() && !source->HasUsablePort(id.port))) return std::nullopt;
    return id;
}

bool RecordingSide::Present(const InputId& id) const { return Resolve(id).has_value(); }

bool RecordingSide::Switchable(const InputId& id) const {
    if (!id.source.empty()) return false;
    const Card* card = server_->View().FindCard(id.card);
    if (card == nullptr) return false;
    const CardPort* port = card->FindPort(id.port);
    return port != nullptr && port->availability != PA_PORT_AVAILABLE_NO && ProfileForInput(*card, id.port);
}

std::optional<InputId> RecordingSide::SwitchOn(const InputId& id, Deadline deadline) {
    auto target = Resolve(id);
    bool fresh = false;
    if (!target) {
        // A port behind another profile: the card switches, and a new source comes with its own level.
        const Card* card = server_->View().FindCard(id.card);
        const auto profile = card != nullptr ? ProfileForInput(*card, id.port) : std::nullopt;
        // The active profile may have the port already, its source only not come yet.
        if (!profile || (*profile != card->activeProfile && !server_->SetCardProfile(id.card, *profile, deadline))) {
            choice_.Drop();
            return std::nullopt;
        }
        if (!server_->WaitForView([&] { return Present(id); }, deadline)) {
            // The profile is switched, its source only late (a Bluetooth headset can take seconds):
            // the pick stays the choice, and is on once the source is there.
            choice_.PickAwaiting(id, *profile);
            return std::nullopt;
        }
        target = Resolve(id);
        fresh = true;
    }
    choice_.Pick(id, true);
    if (!target || !MakeActive(*target, fresh, deadline)) {
        choice_.Drop();
        return std::nullopt;
    }
    return target;
}

bool RecordingSide::MakeActive(const InputId& target, bool fresh, Deadline deadline) {
    const Source* source = server_->View().Find(target.source);
    if (source == nullptr) return false;
    if (!target.port.empty() && source->activePort != target.port) {
        if (!server_->SetActivePort(target.source, target.port, deadline)) return false;
        // The server keeps a level per port: the one shown from now on is the new port's.
        fresh = true;
    }
    if (fresh) server_->ReadVolume(target.source, deadline);
    return true;
}

bool RecordingSide::AwaitingSource() const {
    const auto& id = choice_.Id();
    if (!id || choice_.AwaitedProfile().empty() || Present(*id)) return false;
    // Another program may have switched the card away meanwhile: then the choice is only away.
    const Card* card = server_->View().FindCard(id->card);
    return card != nullptr && card->activeProfile == choice_.AwaitedProfile();
}

bool RecordingSide::Shows(const InputEntry& entry, const InputId& on) const {
    if (entry.id.source.empty()) {
        // A card's port shows the input that is on once a source of the card has brought it.
        const auto resolved = Resolve(entry.id);
        return resolved && Shows(InputEntry{*resolved, entry.text, ""}, on);
    }
    if (entry.id.source != on.source) return false;
    if (entry.id.port.empty()) return on.port.empty() || on.port == entry.soloPort;
    if (!on.port.empty()) return entry.id.port == on.port;
    // The whole source is on: the entry of its active port shows it.
    const Source* source = server_->View().Find(on.source);
    return source != nullptr && entry.id.port == source->activePort;
}

std::optional<InputId> RecordingSide::OnInput() const {
    const auto& chosen = choice_.Id();
    if (!chosen || !server_->Good()) return std::nullopt;
    if (auto resolved = Resolve(*chosen)) return resolved;
    const std::string& fallback = server_->View().DefaultSource();
    if (heldCaptures_ > 0 || AwaitingSource() || server_->View().Find(fallback) == nullptr) return std::nullopt;
    return InputId{fallback, "", ""};
}

const InputEntry* RecordingSide::EntryOf(int input) const {
    if (input < 0 || input >= static_cast<int>(inputs_.size())) return nullptr;
    return &inputs_[static_cast<std::size_t>(input)];
}

int RecordingSide::TakeInputs(Deadline deadline) {
    std::lock_guard lock(*server_);
    if (!server_->Good()) {
        choice_.ListedWhileServerAway();
        return static_cast<int>(inputs_.size());
    }
    inputs_ = ListInputs(server_->View().Sources(), server_->View().Cards());
    if (const auto& chosen = choice_.Id()) {
        const auto resolved = Resolve(*chosen);
        // A jack plugged back in: its port is made active again, as the user had it; a profile's
        // source that came after the pick: the pick is switched on now, with the source's level.
        // Neither while a recording reads from the source. A card's profile is never switched here:
        // only the user's own pick does that.
        const bool awaited = !choice_.AwaitedProfile().empty();
        if (resolved && (choice_.Away() || awaited) && heldCaptures_ == 0) MakeActive(*resolved, awaited, deadline);
        const auto on = OnInput();
        choice_.Listed(resolved.has_value(), !resolved && on ? on->source : "");
    }
    return static_cast<int>(inputs_.size());
}

const char* RecordingSide::InputName(int input) const {
    const InputEntry* entry = EntryOf(input);
    return entry != nullptr ? entry->text.c_str() : nullptr;
}

std::optional<RecordingSide::InputState> RecordingSide::GetInput(int input) {
    std::lock_guard lock(*server_);
    const InputEntry* entry = EntryOf(input);
    if (entry == nullptr || !server_->Good()) return std::nullopt;
    const auto resolved = Resolve(entry->id);
    if (!resolved) return std::nullopt;
    const Source* source = server_->View().Find(resolved->source);
    const double loudest = static_cast<double>(pa_cvolume_max(&source->volume)) / PA_VOLUME_NORM;
    const auto on = OnInput();
    return InputState{on && Shows(*entry, *on), static_cast<float>(std::min(loudest, 1.0))};
}

bool RecordingSide::SetInput(int input, Switch change, std::optional<float> level, Deadline deadline) {
    std::lock_guard lock(*server_);
    const InputEntry* entry = EntryOf(input);
    if (entry != nullptr && !server_->Reach(deadline)) {
        // The server is away: the user's pick stands, and is on once the server is back with it.
        if (change == Switch::On) choice_.Pick(entry->id, false);
        return false;
    }
    if (entry == nullptr || !(Present(entry->id) || (change == Switch::On && Switchable(entry->id)))) {
        // Whatever was on before must not be recorded in place of the input asked for.
        if (change == Switch::On) choice_.Drop();
        return false;
    }
    // Copies: the view may change while a call below waits for the server. `id` is what the choice
    // is kept by; `target` the source and port it stands for now.
    const InputId id = entry->id;
    auto target = Resolve(id);
    if (change == Switch::On) {
        target = SwitchOn(id, deadline);
        if (!target) return false;
    }
    if (change == Switch::Off) {
        const auto on = OnInput();
        if (on && Shows(*entry, *on)) choice_.Drop();
    }
    if (!level) return true;

    // Scaling keeps the balance between the channels; the loudest one gets the level asked for.
    // The balance is the server's own as of now: another program may have changed it a moment ago.
    const double wanted = std::clamp(static_cast<double>(*level), 0.0, 1.0);
    const auto loudest = static_cast<pa_volume_t>(std::lround(wanted * PA_VOLUME_NORM));
    auto volume = server_->ReadVolume(target->source, deadline);
    if (!volume || pa_cvolume_scale(&*volume, loudest) == nullptr) return false;
    return server_->WriteVolume(target->source, *volume, deadline);
}

std::optional<InputId> RecordingSide::PrepareCapture(Deadline deadline) {
    std::lock_guard lock(*server_);
    // Right after the server came back, the record command connects at once rather than failing.
    if (!server_->Reach(deadline) || !choice_.Id()) return std::nullopt;
    const InputId chosen = *choice_.Id();
    std::optional<InputId> on = Resolve(chosen);
    if (const auto& standIn = choice_.ShownStandIn()) {
        // The program shows a stand-in for the choice: that one is recorded, and nothing else (not
        // even the choice when it is back, which the program has not shown yet).
        const auto fallback = OnInput();
        on.reset();
        if (!Present(chosen) && fallback && fallback->source == *standIn) on = fallback;
    } else if (!on) {
        // The program shows the choice: its input is waited for, as a restarted server sets its
        // devices up a moment after it answers. Nothing stands in unseen.
        const Deadline stream = Micros(kStreamComesUp);
        const Deadline wait = deadline > stream ? deadline - stream : 0;
        if (server_->WaitForView([&] { return Present(chosen); }, wait)) on = Resolve(chosen);
    }
    if (!on) return std::nullopt;
    const Source* source = server_->View().Find(on->source);
    // Another program may have moved the source to another port meanwhile: the recording comes from
    // the input the window shows.
    if (source == nullptr || (!on->port.empty() && source->activePort != on->port &&
                              !server_->SetActivePort(on->source, on->port, deadline))) {
        return std::nullopt;
    }
    return on;
}

int RecordingSide::Chosen() const {
    std::lock_guard lock(*server_);
    const auto& chosen = choice_.Id();
    if (!chosen) return kNoChoice;
    if (chosen->source.empty()) {
        // A card's port: the entry that stands for it now, the port's own or the source's.
        const auto resolved = Resolve(*chosen);
        if (!resolved) {
            // Its profile is switched and its source awaited: the pick's own entry stays selected.
            if (!AwaitingSource()) return kChoiceAway;
            const auto own = std::find_if(inputs_.begin(), inputs_.end(), [&](const InputEntry& e) { return e.id == *chosen; });
            return own == inputs_.end() ? kChoiceAway : static_cast<int>(own - inputs_.begin());
        }
        for (std::size_t i = 0; i < inputs_.size(); ++i) {
            if (Shows(inputs_[i], *resolved)) return static_cast<int>(i);
        }
        return kChoiceAway;
    }
    int sameSource = kChoiceAway;
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
        if (Shows(inputs_[i], *chosen)) return static_cast<int>(i);
        if (inputs_[i].id.source == chosen->source && sameSource == kChoiceAway) sameSource = static_cast<int>(i);
    }
    // The whole source is chosen but its active port is not known now (the server is away).
    return chosen->port.empty() ? sameSource : kChoiceAway;
}

void RecordingSide::CaptureHeld(int change) {
    std::lock_guard lock(*server_);
    heldCaptures_ += change;
}

}  // namespace pelvaro::audio
