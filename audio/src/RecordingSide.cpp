#include "RecordingSide.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace pelvaro::audio {

RecordingSide::RecordingSide(std::shared_ptr<SourceServer> server) : server_(std::move(server)) {
    std::lock_guard lock(*server_);
    chosen_ = InputId{server_->View().DefaultSource(), "", ""};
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

std::optional<InputId> RecordingSide::BringCardInput(const InputId& id, SourceServer::Deadline deadline) {
    const Card* card = server_->View().FindCard(id.card);
    if (card == nullptr) return std::nullopt;
    const auto profile = ProfileForInput(*card, id.port);
    if (!profile) return std::nullopt;
    // The active profile may have the port already, its source only not come yet.
    if (*profile != card->activeProfile && !server_->SetCardProfile(id.card, *profile, deadline)) {
        return std::nullopt;
    }
    if (!server_->WaitForView([&] { return Present(id); }, deadline)) return std::nullopt;
    return Resolve(id);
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
    if (!chosen_ || !server_->Good()) return std::nullopt;
    if (auto resolved = Resolve(*chosen_)) return resolved;
    const std::string& fallback = server_->View().DefaultSource();
    if (heldCaptures_ > 0 || server_->View().Find(fallback) == nullptr) return std::nullopt;
    return InputId{fallback, "", ""};
}

const InputEntry* RecordingSide::EntryOf(int input) const {
    if (input < 0 || input >= static_cast<int>(inputs_.size())) return nullptr;
    return &inputs_[static_cast<std::size_t>(input)];
}

int RecordingSide::TakeInputs(Deadline deadline) {
    std::lock_guard lock(*server_);
    if (!server_->Good()) return static_cast<int>(inputs_.size());
    inputs_ = ListInputs(server_->View().Sources(), server_->View().Cards());
    if (chosen_) {
        const auto resolved = Resolve(*chosen_);
        const bool present = resolved.has_value();
        // A jack plugged back in: its port is made active again, as the user had it, unless a
        // recording reads from the source meanwhile. A card's profile is never switched here: only
        // the user's own pick does that.
        if (present && chosenAway_ && heldCaptures_ == 0 && !resolved->port.empty()) {
            const InputId chosen = *resolved;
            const Source* source = server_->View().Find(chosen.source);
            if (source != nullptr && source->activePort != chosen.port &&
                server_->SetActivePort(chosen.source, chosen.port, deadline)) {
                server_->ReadVolume(chosen.source, deadline);
            }
        }
        chosenAway_ = !present;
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
        if (change == Switch::On) {
            chosen_ = entry->id;
            chosenAway_ = true;
        }
        return false;
    }
    if (entry == nullptr || !(Present(entry->id) || (change == Switch::On && Switchable(entry->id)))) {
        // Whatever was on before must not be recorded in place of the input asked for.
        if (change == Switch::On) chosen_.reset();
        return false;
    }
    // Copies: the view may change while a call below waits for the server. `id` is what the choice
    // is kept by; `target` the source and port it stands for now.
    const InputId id = entry->id;
    auto target = Resolve(id);
    if (change == Switch::On) {
        chosen_ = id;
        chosenAway_ = false;
        // A port behind another profile: the card switches, and a new source comes with its own level.
        bool fresh = false;
        if (!target) {
            target = BringCardInput(id, deadline);
            fresh = true;
        }
        if (!target) {
            chosen_.reset();
            return false;
        }
        const Source* source = server_->View().Find(target->source);
        if (!target->port.empty() && source->activePort != target->port) {
            if (!server_->SetActivePort(target->source, target->port, deadline)) {
                chosen_.reset();
                return false;
            }
            // The server keeps a level per port: the one shown from now on is the new port's.
            fresh = true;
        }
        if (fresh) server_->ReadVolume(target->source, deadline);
    }
    if (change == Switch::Off) {
        const auto on = OnInput();
        if (on && Shows(*entry, *on)) chosen_.reset();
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
    if (!server_->Reach(deadline)) return std::nullopt;
    const auto on = OnInput();
    if (!on) return std::nullopt;
    const Source* source = server_->View().Find(on->source);
    // Another program may have moved the source to another port meanwhile: the recording comes from
    // the input the window shows.
    if (!on->port.empty() && source->activePort != on->port &&
        !server_->SetActivePort(on->source, on->port, deadline)) {
        return std::nullopt;
    }
    return on;
}

int RecordingSide::Chosen() const {
    std::lock_guard lock(*server_);
    if (!chosen_) return kNoChoice;
    if (chosen_->source.empty()) {
        // A card's port: the entry that stands for it now, the port's own or the source's.
        const auto resolved = Resolve(*chosen_);
        if (!resolved) return kChoiceAway;
        for (std::size_t i = 0; i < inputs_.size(); ++i) {
            if (Shows(inputs_[i], *resolved)) return static_cast<int>(i);
        }
        return kChoiceAway;
    }
    int sameSource = kChoiceAway;
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
        if (Shows(inputs_[i], *chosen_)) return static_cast<int>(i);
        if (inputs_[i].id.source == chosen_->source && sameSource == kChoiceAway) sameSource = static_cast<int>(i);
    }
    // The whole source is chosen but its active port is not known now (the server is away).
    return chosen_->port.empty() ? sameSource : kChoiceAway;
}

void RecordingSide::CaptureHeld(int change) {
    std::lock_guard lock(*server_);
    heldCaptures_ += change;
}

}  // namespace pelvaro::audio
