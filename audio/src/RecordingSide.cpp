#include "RecordingSide.h"

#include <algorithm>
#include <cmath>

namespace pelvaro::audio {
namespace {

struct SourceList {
    std::vector<std::tuple<std::uint32_t, std::string, std::string>> sources;  // index, name, text
    std::string defaultSource;
};

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* list) {
    if (eol != 0 || info == nullptr) return;
    static_cast<SourceList*>(list)->sources.emplace_back(
        info->index, info->name != nullptr ? info->name : "",
        info->description != nullptr ? info->description : "");
}

void OnServerInfo(pa_context*, const pa_server_info* info, void* list) {
    if (info != nullptr && info->default_source_name != nullptr) {
        static_cast<SourceList*>(list)->defaultSource = info->default_source_name;
    }
}

struct SourceQuery {
    const std::string* name = nullptr;
    bool found = false;
    pa_cvolume volume{};
};

void OnOneSource(pa_context*, const pa_source_info* info, int eol, void* query) {
    auto* q = static_cast<SourceQuery*>(query);
    // An index the server gave to another source since counts as vanished.
    if (eol != 0 || info == nullptr || info->name == nullptr || *q->name != info->name) return;
    q->found = true;
    q->volume = info->volume;
}

void OnSuccess(pa_context*, int success, void* result) { *static_cast<bool*>(result) = success != 0; }

}  // namespace

RecordingSide::RecordingSide(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

std::unique_ptr<RecordingSide> RecordingSide::Open(std::chrono::milliseconds timeout) {
    auto connection = PulseConnection::Connect("Pelvaro recording", timeout);
    if (!connection) return nullptr;
    std::unique_ptr<RecordingSide> side(new RecordingSide(std::move(connection)));
    PulseConnection::Lock lock(*side->connection_);
    if (!side->ReadSources()) return nullptr;
    return side;
}

bool RecordingSide::ReadSources() {
    SourceList list;
    pa_context* context = connection_->Context();
    if (!connection_->Await(pa_context_get_source_info_list(context, &OnSourceInfo, &list))) {
        return false;
    }
    if (!connection_->Await(pa_context_get_server_info(context, &OnServerInfo, &list))) {
        return false;
    }
    for (auto& [index, name, description] : list.sources) {
        if (name == list.defaultSource) onInput_ = static_cast<int>(inputs_.size());
        inputs_.push_back(Input{index, std::move(name), std::move(description)});
    }
    return true;
}

const char* RecordingSide::InputName(int input) const {
    if (input < 0 || input >= InputCount()) return nullptr;
    return inputs_[static_cast<std::size_t>(input)].description.c_str();
}

std::optional<RecordingSide::SourceState> RecordingSide::QuerySource(int input) {
    if (input < 0 || input >= InputCount() || !connection_->Good()) return std::nullopt;
    const Input& wanted = inputs_[static_cast<std::size_t>(input)];
    SourceQuery query;
    query.name = &wanted.name;
    if (!connection_->Await(pa_context_get_source_info_by_index(connection_->Context(), wanted.index,
                                                                &OnOneSource, &query)) ||
        !query.found) {
        return std::nullopt;
    }
    return SourceState{query.volume};
}

std::optional<RecordingSide::InputState> RecordingSide::GetInput(int input) {
    PulseConnection::Lock lock(*connection_);
    const auto source = QuerySource(input);
    if (!source) return std::nullopt;
    const double loudest = static_cast<double>(pa_cvolume_max(&source->volume)) / PA_VOLUME_NORM;
    return InputState{input == onInput_, static_cast<float>(std::min(loudest, 1.0))};
}

bool RecordingSide::SetInput(int input, Switch change, std::optional<float> level) {
    PulseConnection::Lock lock(*connection_);
    auto source = QuerySource(input);
    if (!source) return false;
    if (change == Switch::On) onInput_ = input;
    if (change == Switch::Off && onInput_ == input) onInput_ = -1;
    if (!level) return true;

    // Scaling keeps the balance between the channels; the loudest one gets the level asked for.
    const double wanted = std::clamp(static_cast<double>(*level), 0.0, 1.0);
    const auto target = static_cast<pa_volume_t>(std::lround(wanted * PA_VOLUME_NORM));
    pa_cvolume volume = source->volume;
    if (pa_cvolume_scale(&volume, target) == nullptr) return false;
    bool accepted = false;
    const Input& chosen = inputs_[static_cast<std::size_t>(input)];
    return connection_->Await(pa_context_set_source_volume_by_index(
               connection_->Context(), chosen.index, &volume, &OnSuccess, &accepted)) &&
           accepted;
}

std::optional<std::string> RecordingSide::OnSourceName() const {
    if (onInput_ < 0) return std::nullopt;
    return inputs_[static_cast<std::size_t>(onInput_)].name;
}

}  // namespace pelvaro::audio
