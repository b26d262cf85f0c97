#include "RecordingSide.h"

#include <algorithm>
#include <cmath>

namespace pelvaro::audio {
namespace {

void OnSuccess(pa_context*, int success, void* result) { *static_cast<bool*>(result) = success != 0; }

struct FreshVolume {
    bool found = false;
    pa_cvolume volume{};
};

void OnFreshVolume(pa_context*, const pa_source_info* info, int eol, void* result) {
    if (eol != 0 || info == nullptr) return;
    auto* fresh = static_cast<FreshVolume*>(result);
    fresh->found = true;
    fresh->volume = info->volume;
}

}  // namespace

RecordingSide::RecordingSide(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {
    PulseConnection::Lock lock(*connection_);
    chosen_ = connection_->DefaultSource();
    for (const auto& source : connection_->Sources()) inputs_.push_back({source.name, source.description});
}

std::optional<std::string> RecordingSide::OnSource() const {
    if (!chosen_ || !connection_->Good()) return std::nullopt;
    if (connection_->FindSource(*chosen_) != nullptr) return chosen_;
    if (heldCaptures_ > 0 || connection_->FindSource(connection_->DefaultSource()) == nullptr) {
        return std::nullopt;
    }
    return connection_->DefaultSource();
}

int RecordingSide::TakeInputs() {
    PulseConnection::Lock lock(*connection_);
    if (connection_->Good()) {
        inputs_.clear();
        for (const auto& source : connection_->Sources()) {
            inputs_.push_back({source.name, source.description});
        }
    }
    return static_cast<int>(inputs_.size());
}

const char* RecordingSide::InputName(int input) const {
    if (input < 0 || input >= static_cast<int>(inputs_.size())) return nullptr;
    return inputs_[static_cast<std::size_t>(input)].description.c_str();
}

const PulseConnection::Source* RecordingSide::SourceOf(int input) const {
    if (input < 0 || input >= static_cast<int>(inputs_.size()) || !connection_->Good()) return nullptr;
    return connection_->FindSource(inputs_[static_cast<std::size_t>(input)].name);
}

std::optional<RecordingSide::InputState> RecordingSide::GetInput(int input) {
    PulseConnection::Lock lock(*connection_);
    const PulseConnection::Source* source = SourceOf(input);
    if (source == nullptr) return std::nullopt;
    const double loudest = static_cast<double>(pa_cvolume_max(&source->volume)) / PA_VOLUME_NORM;
    return InputState{OnSource() == source->name, static_cast<float>(std::min(loudest, 1.0))};
}

bool RecordingSide::SetInput(int input, Switch change, std::optional<float> level) {
    const auto deadline = PulseConnection::Soon();
    PulseConnection::Lock lock(*connection_);
    const PulseConnection::Source* source = SourceOf(input);
    if (source == nullptr) {
        // Whatever was on before must not be recorded in place of the input asked for.
        if (change == Switch::On) chosen_.reset();
        return false;
    }
    const std::string name = source->name;
    if (change == Switch::On) chosen_ = name;
    if (change == Switch::Off && OnSource() == name) chosen_.reset();
    if (!level) return true;

    // Scaling keeps the balance between the channels; the loudest one gets the level asked for.
    // The balance is the server's own as of now: another program may have changed it a moment ago.
    const double wanted = std::clamp(static_cast<double>(*level), 0.0, 1.0);
    const auto target = static_cast<pa_volume_t>(std::lround(wanted * PA_VOLUME_NORM));
    FreshVolume fresh;
    connection_->CheckLocked();
    if (!connection_->Await(pa_context_get_source_info_by_name(connection_->Context(), name.c_str(),
                                                               &OnFreshVolume, &fresh),
                            deadline) ||
        !fresh.found) {
        return false;
    }
    pa_cvolume volume = fresh.volume;
    if (pa_cvolume_scale(&volume, target) == nullptr) return false;
    bool accepted = false;
    const bool answered = connection_->Await(
        pa_context_set_source_volume_by_name(connection_->Context(), name.c_str(), &volume,
                                             &OnSuccess, &accepted),
        deadline);
    if (answered && accepted) connection_->NoteVolume(name, volume);
    return answered && accepted;
}

void RecordingSide::CaptureHeld(int change) {
    PulseConnection::Lock lock(*connection_);
    heldCaptures_ += change;
}

std::optional<std::string> RecordingSide::OnSourceName() {
    PulseConnection::Lock lock(*connection_);
    return OnSource();
}

}  // namespace pelvaro::audio
