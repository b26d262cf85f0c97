/*
 * Keeps the sources and cards the server reported, in its order. A full listing is collected
 * apart, between BeginList() and FinishList(), and then replaces the view whole, while single
 * events change one entry in place through Upsert/Remove, matched by index first and by name
 * after. The Note* calls write what the server accepted, so a later report of the same value
 * compares as unchanged. Every lookup is a linear search and hands back a pointer into a vector,
 * which any later change to that vector may invalidate.
 */
#include "SourceView.h"

#include <algorithm>
#include <functional>

namespace pelvaro::audio {
namespace {

// pa_cvolume_equal answers a nonzero int when the volumes match.
bool SameVolume(const pa_cvolume& a, const pa_cvolume& b) { return pa_cvolume_equal(&a, &b) != 0; }

// Also for maps that are not valid (a source described without one): libpulse's comparison
// refuses those.
bool SameMap(const pa_channel_map& a, const pa_channel_map& b) {
    // The count is clamped to PA_CHANNELS_MAX, so a bad channel count never reads past the array;
    // with 2 channels only map[0] and map[1] are compared.
    return a.channels == b.channels && std::equal(a.map, a.map + std::min<unsigned>(a.channels, PA_CHANNELS_MAX), b.map);
}

// A description that differs only in a field not compared here, such as `card`, is still stored by
// UpsertEntry but reported as unchanged.
bool SameFollowed(const Source& a, const Source& b) {
    return a.index == b.index && a.name == b.name && a.description == b.description && SameVolume(a.volume, b.volume) &&
           SameMap(a.channelMap, b.channelMap) && a.mute == b.mute && a.ports == b.ports && a.activePort == b.activePort;
}

// Sources and cards are kept alike: by index, and by name for an entry whose removal never came.
template <class Entry>
const Entry* FindEntry(const std::vector<Entry>& entries, const std::function<bool(const Entry&)>& match) {
    const auto at = std::find_if(entries.begin(), entries.end(), match);
    return at == entries.end() ? nullptr : &*at;
}

// A list never holds one entry twice; should a server repeat one, its last description counts.
template <class Entry>
void AddOnce(std::vector<Entry>& incoming, Entry entry) {
    // A later entry with either the same index or the same name takes the earlier one's place:
    // {3,"mic"} then {5,"mic"} leaves only {5,"mic"}, in the first one's position.
    const auto same = std::find_if(incoming.begin(), incoming.end(), [&](const Entry& e) {
        return e.index == entry.index || e.name == entry.name;
    });
    if (same != incoming.end()) {
        *same = std::move(entry);
    } else {
        incoming.push_back(std::move(entry));
    }
}

// By index first; by name for an entry whose removal never came (the device is back under a new
// index), so a name is never listed twice. Answers whether anything `same` compares changed.
template <class Entry>
bool UpsertEntry(std::vector<Entry>& entries, Entry fresh, bool (*same)(const Entry&, const Entry&)) {
    // The index wins over the name, so a renamed source keeps its place.
    auto at = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.index == fresh.index; });
    if (at == entries.end()) {
        at = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == fresh.name; });
    }
    if (at == entries.end()) {
        // A new entry goes to the end of the list, whatever position the server gives it.
        entries.push_back(std::move(fresh));
        return true;
    }
    // Another entry under the index of a stale one of the same name: that one goes.
    const auto twin = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
        return &e != &*at && e.name == fresh.name;
    });
    // This is worked out before the move, while `fresh` still holds its values.
    const bool changed = !same(*at, fresh) || twin != entries.end();
    *at = std::move(fresh);
    // The twin is erased only after the assignment: erasing first could shift the element `at`
    // points to.
    if (twin != entries.end()) entries.erase(twin);
    return changed;
}

template <class Entry>
bool RemoveEntry(std::vector<Entry>& entries, std::uint32_t index) {
    // Answers whether any entry with that index was there.
    const auto before = entries.size();
    std::erase_if(entries, [&](const Entry& e) { return e.index == index; });
    return entries.size() != before;
}

// Whole equality: a change to any field of a card, its profiles or its ports counts.
bool SameCard(const Card& a, const Card& b) { return a == b; }

}  // namespace

// The pointers are into `ports` and stay good only while this Source is left unchanged.
std::vector<const Port*> Source::UsablePorts() const {
    std::vector<const Port*> usable;
    for (const Port& port : ports) {
        // UNKNOWN counts as usable, and so does YES: only a port known to be unplugged is left
        // out.
        if (port.availability != PA_PORT_AVAILABLE_NO) usable.push_back(&port);
    }
    // The stable sort keeps the server's order among equal priorities, so priorities [10,30,10]
    // give 30, then the first 10, then the second.
    std::stable_sort(usable.begin(), usable.end(),
                     [](const Port* a, const Port* b) { return a->priority > b->priority; });
    return usable;
}

bool Source::HasUsablePort(const std::string& port) const {
    // Priority plays no part here: any usable port of that name will do.
    return std::any_of(ports.begin(), ports.end(), [&](const Port& p) {
        return p.name == port && p.availability != PA_PORT_AVAILABLE_NO;
    });
}

const CardProfile* Card::FindProfile(const std::string& profile) const {
    return FindEntry<CardProfile>(profiles, [&](const CardProfile& p) { return p.name == profile; });
}

const CardPort* Card::FindPort(const std::string& port) const {
    return FindEntry<CardPort>(ports, [&](const CardPort& p) { return p.name == port; });
}

const Source* SourceView::Find(const std::string& name) const {
    return FindEntry<Source>(sources_, [&](const Source& s) { return s.name == name; });
}

const Source* SourceView::FindIndex(std::uint32_t index) const {
    return FindEntry<Source>(sources_, [&](const Source& s) { return s.index == index; });
}

std::vector<std::uint32_t> SourceView::SourcesOfCard(std::uint32_t card) const {
    std::vector<std::uint32_t> indices;
    // Sources without a card hold PA_INVALID_INDEX, so without this check they would all be listed
    // as one card's sources.
    if (card == PA_INVALID_INDEX) return indices;
    for (const Source& source : sources_) {
        if (source.card == card) indices.push_back(source.index);
    }
    return indices;
}

const Card* SourceView::FindCard(const std::string& name) const {
    return FindEntry<Card>(cards_, [&](const Card& c) { return c.name == name; });
}

const Card* SourceView::FindCardIndex(std::uint32_t index) const {
    return FindEntry<Card>(cards_, [&](const Card& c) { return c.index == index; });
}

const Source* SourceView::SourceOfCardPort(const std::string& card, const std::string& port) const {
    const Card* found = FindCard(card);
    if (found == nullptr) return nullptr;
    // The first source in view order with the port wins.
    const auto at = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) {
        return s.card == found->index && s.HasUsablePort(port);
    });
    return at == sources_.end() ? nullptr : &*at;
}

void SourceView::BeginList() {
    // This drops whatever is left of a listing that was never finished.
    incoming_.clear();
    incomingCards_.clear();
}

void SourceView::AddListedCard(Card card) {
    AddOnce(incomingCards_, std::move(card));
}

void SourceView::AddListed(Source source) {
    AddOnce(incoming_, std::move(source));
}

void SourceView::FinishList() {
    // The view is replaced whole, and the default source is left as it is. The moved-from vectors
    // are cleared afterwards, since a move leaves them valid but with unspecified contents.
    sources_ = std::move(incoming_);
    incoming_.clear();
    cards_ = std::move(incomingCards_);
    incomingCards_.clear();
}

bool SourceView::Upsert(Source fresh) {
    return UpsertEntry(sources_, std::move(fresh), &SameFollowed);
}

bool SourceView::Remove(std::uint32_t index) {
    // The answer is only about the finished view; the cut from the listing in progress is silent.
    RemoveEntry(incoming_, index);
    return RemoveEntry(sources_, index);
}

bool SourceView::UpsertCard(Card fresh) {
    return UpsertEntry(cards_, std::move(fresh), &SameCard);
}

bool SourceView::RemoveCard(std::uint32_t index) {
    RemoveEntry(incomingCards_, index);
    return RemoveEntry(cards_, index);
}

bool SourceView::SetDefault(std::string name) {
    // Answers whether the default changed.
    if (name == defaultSource_) return false;
    defaultSource_ = std::move(name);
    return true;
}

void SourceView::Clear() {
    sources_.clear();
    incoming_.clear();
    cards_.clear();
    incomingCards_.clear();
    defaultSource_.clear();
}

// A name that is not in the view changes nothing; every entry with that name is set.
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

void SourceView::NoteActiveProfile(const std::string& card, const std::string& profile) {
    for (Card& entry : cards_) {
        if (entry.name == card) entry.activeProfile = profile;
    }
}

}  // namespace pelvaro::audio
