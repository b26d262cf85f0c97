// The keeping of the view: the server's full list of sources and cards at each connect, and the
// events and answers that keep it current afterwards.
#include "PulseConnection.h"

#include <cstring>
#include "PulseRecords.h"

namespace pelvaro::audio {
namespace {

// How many connections have taken their first full list. It never starts over, like the change
// count.
std::atomic<std::uint32_t> gConnects{0};

}  // namespace

std::uint32_t PulseConnection::Connects() { return gConnects.load(std::memory_order_acquire); }

void PulseConnection::RequestSync() {
    CheckLocked();
    view_.BeginList();
    listDone_ = serverDone_ = cardsDone_ = false;
    pa_operation* list = pa_context_get_source_info_list(context_, Guard<&OnSourceList>, this);
    pa_operation* server = pa_context_get_server_info(context_, Guard<&OnServerInfo>, this);
    pa_operation* cards = pa_context_get_card_info_list(context_, Guard<&OnCardList>, this);
    if (list != nullptr) pa_operation_unref(list);
    if (server != nullptr) pa_operation_unref(server);
    // Cards only add inputs behind other profiles: a server that lists none is connected all the same.
    if (cards != nullptr) {
        pa_operation_unref(cards);
    } else {
        cardsDone_ = true;
    }
    if (list == nullptr || server == nullptr) LoseLater();
}

void PulseConnection::RequestSource(std::uint32_t index) {
    CheckLocked();
    pa_operation* op = pa_context_get_source_info_by_index(context_, index, Guard<&OnSourceInfo>, this);
    if (op != nullptr) pa_operation_unref(op);
}

void PulseConnection::RequestCard(std::uint32_t card) {
    CheckLocked();
    pa_operation* op = pa_context_get_card_info_by_index(context_, card, Guard<&OnCardInfo>, this);
    if (op != nullptr) pa_operation_unref(op);
}

// A jack plugged or pulled may be told as a change of its card alone: the card's sources are asked
// again, for their ports.
void PulseConnection::RequestCardSources(std::uint32_t card) {
    CheckLocked();
    for (const std::uint32_t index : view_.SourcesOfCard(card)) RequestSource(index);
}

void PulseConnection::RequestServer() {
    CheckLocked();
    pa_operation* op = pa_context_get_server_info(context_, Guard<&OnServerInfo>, this);
    if (op != nullptr) pa_operation_unref(op);
}

void PulseConnection::OnSubscription(pa_context* context, pa_subscription_event_type_t type,
                                     std::uint32_t index, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (context != connection->context_) return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        connection->RequestServer();
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            if (connection->view_.Remove(index)) connection->ViewChanged();
        } else {
            // The answer comes after the full list asked for at connect, so it always lands on it.
            connection->RequestSource(index);
        }
    } else if (facility == PA_SUBSCRIPTION_EVENT_CARD) {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            if (connection->view_.RemoveCard(index)) connection->ViewChanged();
            return;
        }
        connection->RequestCard(index);
        if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) connection->RequestCardSources(index);
    }
}

void PulseConnection::OnSourceList(pa_context* context, const pa_source_info* info, int eol,
                                   void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (context != connection->context_) return;
    if (eol < 0) {
        connection->LoseLater();
        return;
    }
    if (eol == 0 && info != nullptr) {
        connection->view_.AddListed(SourceFromInfo(*info));
        return;
    }
    connection->listDone_ = true;
    connection->SyncPartDone();
}

void PulseConnection::OnCardList(pa_context* context, const pa_card_info* info, int eol, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (context != connection->context_) return;
    if (eol == 0 && info != nullptr) {
        connection->view_.AddListedCard(CardFromInfo(*info));
        return;
    }
    // A refused list (eol < 0) leaves the view without cards: their inputs are missing, nothing else.
    connection->cardsDone_ = true;
    connection->SyncPartDone();
}

void PulseConnection::OnCardInfo(pa_context* context, const pa_card_info* info, int eol, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (context != connection->context_ || eol != 0 || info == nullptr || !connection->synced_) return;
    if (connection->view_.UpsertCard(CardFromInfo(*info))) connection->ViewChanged();
}

void PulseConnection::OnSourceInfo(pa_context* context, const pa_source_info* info, int eol,
                                   void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (context != connection->context_ || eol != 0 || info == nullptr || !connection->synced_) return;
    Source fresh = SourceFromInfo(*info);
    // Every report of a level goes to the ledger, also one the view shows already (a write of the
    // library's own that it noted when the server accepted it).
    const Source* shown = connection->view_.FindIndex(fresh.index);
    if (shown != nullptr && shown->name == fresh.name) {
        connection->levels_.Reported(fresh.name, shown->volume, fresh.volume);
    }
    if (connection->view_.Upsert(std::move(fresh))) connection->ViewChanged();
}

void PulseConnection::OnServerInfo(pa_context* context, const pa_server_info* info, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (context != connection->context_) return;
    const std::string wanted =
        info != nullptr && info->default_source_name != nullptr ? info->default_source_name : "";
    connection->onPipeWire_ =
        info != nullptr && info->server_name != nullptr && std::strstr(info->server_name, "PipeWire") != nullptr;
    const bool changed = connection->view_.SetDefault(wanted);
    if (!connection->synced_) {
        connection->serverDone_ = true;
        connection->SyncPartDone();
    } else if (changed) {
        connection->ViewChanged();
    }
}

void PulseConnection::ClearView() {
    synced_ = false;
    view_.Clear();
}

void PulseConnection::SyncPartDone() {
    if (listDone_ && serverDone_ && cardsDone_ && !synced_) FinishSync();
}

void PulseConnection::FinishSync() {
    view_.FinishList();
    synced_ = true;
    // The attempt is answered.
    failedAttempts_ = 0;
    if (attemptTimer_ != nullptr) api_->time_free(attemptTimer_);
    attemptTimer_ = nullptr;
    // Counted before the change is told, so whoever is woken by it sees the new count.
    gConnects.fetch_add(1, std::memory_order_acq_rel);
    ViewChanged();
}

void PulseConnection::ViewChanged() {
    Signal();
    // A copy: a watcher may remove itself.
    const std::vector<ViewWatcher*> watchers = watchers_;
    for (ViewWatcher* watcher : watchers) watcher->OnViewChanged();
    Bump();
}

}  // namespace pelvaro::audio
