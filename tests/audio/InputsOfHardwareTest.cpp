// The inputs of real sound hardware, without a server: the private test servers have no ports and
// no cards, so the library's view is fed here with source and card descriptions shaped as a
// desktop's cards report them, and the recording side asks a scripted server.
#include "InputList.h"
#include "PulseRecords.h"
#include "RecordingSide.h"
#include "SourceServer.h"
#include "SourceView.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelvaro::audio {
namespace {

using Strings = std::vector<std::string>;

// Port availability as plain ints, the type PortSpec and CardPortSpec use for it; kNo marks an
// unplugged jack, kUnknown a port that cannot tell.
constexpr int kNo = PA_PORT_AVAILABLE_NO;
constexpr int kYes = PA_PORT_AVAILABLE_YES;
constexpr int kUnknown = PA_PORT_AVAILABLE_UNKNOWN;

// One port of a source, as a server lists it.
struct PortSpec {
    const char* name;
    const char* description;
    std::uint32_t priority;
    int available;
};

// A source as a server lists it; by default it has no ports, no active port, belongs to no card
// and stands at half the normal volume.
struct SourceSpec {
    std::uint32_t index;
    const char* name;
    const char* description;
    std::vector<PortSpec> ports = {};
    const char* active = nullptr;
    std::uint32_t card = PA_INVALID_INDEX;
    pa_volume_t volume = PA_VOLUME_NORM / 2;
};

// A source description as libpulse hands it to the library, with the storage it points into.
class Description {
public:
    // ports_ is sized before any address is taken, so the pointers kept in pointers_ and
    // active_port stay valid; the vector is never resized later.
    explicit Description(const SourceSpec& spec) {
        ports_.resize(spec.ports.size());
        for (std::size_t i = 0; i < spec.ports.size(); ++i) {
            pa_source_port_info& port = ports_[i];
            port.name = spec.ports[i].name;
            port.description = spec.ports[i].description;
            port.priority = spec.ports[i].priority;
            port.available = spec.ports[i].available;
            pointers_.push_back(&port);
            // The active port is matched by its name as text; with no match active_port stays
            // null, as the zeroed info_ left it.
            if (spec.active != nullptr && std::string(spec.active) == port.name) info_.active_port = &port;
        }
        info_.index = spec.index;
        info_.name = spec.name;
        info_.description = spec.description;
        info_.card = spec.card;
        // Both channels are set to the spec's volume.
        pa_cvolume_set(&info_.volume, 2, spec.volume);
        info_.n_ports = static_cast<std::uint32_t>(pointers_.size());
        // A source without ports gets a null ports pointer and a count of 0.
        info_.ports = pointers_.empty() ? nullptr : pointers_.data();
    }
    const pa_source_info& Info() const { return info_; }

private:
    // Value-initialised, so every field the constructor does not set is zero or null.
    pa_source_info info_{};
    std::vector<pa_source_port_info> ports_;
    std::vector<pa_source_port_info*> pointers_;
};

// The Description is a temporary that ends with this statement, so the returned Source may not
// point into it; whatever it keeps must be copied.
Source From(const SourceSpec& spec) { return SourceFromInfo(Description(spec).Info()); }

// A card profile; availability defaults to true, which is also what the first-generation form
// shows, having no availability.
struct ProfileSpec {
    const char* name;
    const char* description;
    std::uint32_t priority;
    bool available = true;
};

// A port of a card; profiles lists names of the card's profiles, turned into pointers by
// CardDescription.
struct CardPortSpec {
    const char* name;
    const char* description;
    std::uint32_t priority;
    int available;
    int direction;
    std::vector<const char*> profiles;
};

// A card as a server lists it; active names its active profile and must match one of profiles.
struct CardSpec {
    std::uint32_t index;
    const char* name;
    const char* description;  // the card's device.description
    std::vector<ProfileSpec> profiles;
    const char* active;
    std::vector<CardPortSpec> ports;
    bool firstGeneration = false;  // a server older than profiles2 (PulseAudio before 5)
};

// A card description as libpulse hands it to the library, with the storage it points into.
class CardDescription {
public:
    // All vectors are sized before addresses are taken from them and are not resized afterwards,
    // so the pointers in info_ and the ports stay valid while this object lives.
    explicit CardDescription(const CardSpec& spec) : proplist_(pa_proplist_new()) {
        pa_proplist_sets(proplist_, PA_PROP_DEVICE_DESCRIPTION, spec.description);
        const std::size_t n = spec.profiles.size();
        profiles_.resize(n);
        profiles2_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const ProfileSpec& profile = spec.profiles[i];
            // Sink and source counts are left 0; only name, description, priority and, in the
            // second form, availability come from the spec.
            profiles_[i] = {profile.name, profile.description, 0, 0, profile.priority};
            profiles2_[i] = {profile.name, profile.description, 0, 0, profile.priority, profile.available ? 1 : 0};
            profilePointers2_.push_back(&profiles2_[i]);
            // The active profile is matched by name; a first-generation card gets only the
            // first-form pointer, its active_profile2 staying null.
            if (std::string(profile.name) == spec.active) {
                info_.active_profile = &profiles_[i];
                if (!spec.firstGeneration) info_.active_profile2 = &profiles2_[i];
            }
        }
        ports_.resize(spec.ports.size());
        portProfiles_.resize(spec.ports.size());
        portProfiles2_.resize(spec.ports.size());
        for (std::size_t i = 0; i < spec.ports.size(); ++i) {
            const CardPortSpec& from = spec.ports[i];
            // Each named profile is looked up among the card's; a name the card lacks adds
            // nothing, and a match fills both lists, so they stay the same length.
            for (const char* name : from.profiles) {
                for (std::size_t p = 0; p < n; ++p) {
                    if (std::string(name) != spec.profiles[p].name) continue;
                    portProfiles_[i].push_back(&profiles_[p]);
                    portProfiles2_[i].push_back(&profiles2_[p]);
                }
            }
            pa_card_port_info& port = ports_[i];
            port.name = from.name;
            port.description = from.description;
            port.priority = from.priority;
            port.available = from.available;
            port.direction = from.direction;
            // The count comes from the first-form list, which is as long as the second-form one.
            port.n_profiles = static_cast<std::uint32_t>(portProfiles_[i].size());
            port.profiles = portProfiles_[i].data();
            if (!spec.firstGeneration) port.profiles2 = portProfiles2_[i].data();
            portPointers_.push_back(&port);
        }
        info_.index = spec.index;
        info_.name = spec.name;
        // info_ points at the proplist this object owns, so the description lives as long as the
        // CardDescription.
        info_.proplist = proplist_;
        info_.n_profiles = static_cast<std::uint32_t>(n);
        info_.profiles = profiles_.data();
        if (!spec.firstGeneration) info_.profiles2 = profilePointers2_.data();
        info_.n_ports = static_cast<std::uint32_t>(portPointers_.size());
        info_.ports = portPointers_.data();
    }
    // The destructor frees the owned proplist; copying is deleted because a copy would free it a
    // second time and its pointers would still lead into the original's vectors.
    ~CardDescription() { pa_proplist_free(proplist_); }
    CardDescription(const CardDescription&) = delete;
    CardDescription& operator=(const CardDescription&) = delete;
    const pa_card_info& Info() const { return info_; }

private:
    pa_proplist* proplist_;
    pa_card_info info_{};
    std::vector<pa_card_profile_info> profiles_;
    std::vector<pa_card_profile_info2> profiles2_;
    std::vector<pa_card_profile_info2*> profilePointers2_;
    std::vector<pa_card_port_info> ports_;
    std::vector<std::vector<pa_card_profile_info*>> portProfiles_;
    std::vector<std::vector<pa_card_profile_info2*>> portProfiles2_;
    std::vector<pa_card_port_info*> portPointers_;
};

// As with sources, the CardDescription ends with this statement, so the Card returned must hold
// copies only.
Card From(const CardSpec& spec) { return CardFromInfo(CardDescription(spec).Info()); }

// The texts of the inputs that ListInputs derives from the view's sources, in the order it gives
// them.
Strings Texts(const SourceView& view) {
    Strings texts;
    for (const InputEntry& input : ListInputs(view.Sources())) texts.push_back(input.text);
    return texts;
}

// A desktop board source at index 3 on card 0: front microphone plugged and active, rear
// unplugged, line-in of unknown state.
const SourceSpec kBoard{3, "alsa_input.pci-0000_00_1f.3.analog-stereo", "Eingebautes Audio Analog Stereo",
                        {{"analog-input-front-mic", "Mikrofon vorne", 8500, kYes},
                         {"analog-input-rear-mic", "Mikrofon hinten", 8200, kNo},
                         {"analog-input-linein", "Line-In", 8100, kUnknown}},
                        "analog-input-front-mic", 0};

// A laptop source at index 5 on card 1; only the headset microphone's availability varies, the
// internal microphone being unknown.
SourceSpec Laptop(int headset) {
    return {5, "alsa_input.pci-0000_00_1b.0.analog-stereo", "Eingebautes Audio",
            {{"analog-input-internal-mic", "Internes Mikrofon", 8900, kUnknown},
             {"analog-input-headset-mic", "Headset-Mikrofon", 8800, headset}},
            "analog-input-internal-mic", 1};
}

// One run over a SourceView: the full list taken first, then the removals, then the changed
// descriptions, and the input texts expected at the end.
struct HardwareCase {
    const char* name;
    std::vector<SourceSpec> listed;   // the full list, in the server's order
    std::vector<SourceSpec> changed;  // descriptions asked again after events, in order
    std::vector<std::uint32_t> removed = {};  // removal events, which come before those
    Strings inputs;
};

class InputsOfHardware : public ::testing::TestWithParam<HardwareCase> {};

// Besides the texts, each source name must appear once, so a changed description under a new index
// has to replace the old entry, not add one beside it.
TEST_P(InputsOfHardware, EachUsablePortIsOneInputAndEveryEntryIsDistinct) {
    const HardwareCase& c = GetParam();
    SourceView view;
    view.BeginList();
    for (const SourceSpec& spec : c.listed) view.AddListed(From(spec));
    view.FinishList();
    // Each removal names a listed index, so Remove must report that the view changed.
    for (std::uint32_t index : c.removed) EXPECT_TRUE(view.Remove(index));
    for (const SourceSpec& spec : c.changed) EXPECT_TRUE(view.Upsert(From(spec))) << "a change is told";
    EXPECT_EQ(Texts(view), c.inputs);
    for (const Source& source : view.Sources()) {
        EXPECT_EQ(std::count_if(view.Sources().begin(), view.Sources().end(),
                                [&](const Source& s) { return s.name == source.name; }),
                  1)
            << source.name << " is listed once";
    }
}

// On the board the unplugged rear microphone is left out, the unknown line-in kept; a source with
// one usable port is listed under its own description; two sources with one description get
// distinct texts, the second becoming (3) because (2) is already another source's own description;
// a source that comes back under a new index keeps its place.
INSTANTIATE_TEST_SUITE_P(
    Cards, InputsOfHardware,
    ::testing::Values(
        HardwareCase{"DesktopBoard", {kBoard}, {},
                     {},
                     {"Mikrofon vorne \u2013 Eingebautes Audio Analog Stereo",
                      "Line-In \u2013 Eingebautes Audio Analog Stereo"}},
        HardwareCase{"LaptopHeadsetUnplugged", {Laptop(kNo)}, {}, {}, {"Eingebautes Audio"}},
        // The jack is told as a change of the card; the card's source is asked again.
        HardwareCase{"LaptopHeadsetPlugged", {Laptop(kNo)}, {Laptop(kYes)},
                     {},
                     {"Internes Mikrofon \u2013 Eingebautes Audio", "Headset-Mikrofon \u2013 Eingebautes Audio"}},
        HardwareCase{"OnePort",
                     {{7, "alsa_input.usb-Mic", "USB-Mikrofon", {{"analog-input-mic", "Mikrofon", 100, kYes}},
                       "analog-input-mic"}},
                     {}, {}, {"USB-Mikrofon"}},
        HardwareCase{"TwoEqualMicrophones",
                     {{7, "alsa_input.usb-Mic_A", "USB-Mikrofon"}, {9, "alsa_input.usb-Mic_B", "USB-Mikrofon"},
                      {11, "alsa_input.usb-Mic_C", "USB-Mikrofon (2)"}},
                     {}, {}, {"USB-Mikrofon", "USB-Mikrofon (3)", "USB-Mikrofon (2)"}},
        // pipewire-pulse lists in its own object order; a replugged device comes back under a new
        // index, and another source's change event comes for one listed out of order.
        HardwareCase{"OutOfOrderListingThenReplug",
                     {{40, "monitor_b", "Monitor B"}, {12, "usb_mic", "USB-Mikrofon"}, {33, "monitor_a", "Monitor A"}},
                     {{12, "usb_mic", "USB-Mikrofon", {}, nullptr, PA_INVALID_INDEX, PA_VOLUME_NORM},
                      {33, "monitor_a", "Monitor A", {}, nullptr, PA_INVALID_INDEX, PA_VOLUME_NORM},
                      {51, "usb_mic", "USB-Mikrofon"}},
                     {},
                     {"Monitor B", "USB-Mikrofon", "Monitor A"}},
        HardwareCase{"RemovedThenBack",
                     {{40, "monitor_b", "Monitor B"}, {12, "usb_mic", "USB-Mikrofon"}},
                     {{52, "usb_mic", "USB-Mikrofon"}},
                     {12},
                     {"Monitor B", "USB-Mikrofon"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An Upsert equal to the listed description reports no change; SourcesOfCard(1) finds the laptop
// source at index 5, and the invalid card index matches none, though several sources carry it.
TEST(SourceView, AChangeOnlyOfSuspendingIsNotToldAndACardFindsItsSources) {
    SourceView view;
    view.BeginList();
    view.AddListed(From(kBoard));
    view.AddListed(From(Laptop(kNo)));
    view.FinishList();
    EXPECT_FALSE(view.Upsert(From(kBoard)));
    EXPECT_EQ(view.SourcesOfCard(1), (std::vector<std::uint32_t>{5}));
    EXPECT_TRUE(view.SourcesOfCard(PA_INVALID_INDEX).empty());
}

// A server the recording side asks, over a view the test feeds; it answers as a real one would and
// keeps what it was asked, in order.
class ScriptedServer final : public SourceServer {
public:
    // A recursive mutex, so a thread that holds it may lock it again.
    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }
    // Both answer the good flag, which tests clear to play a server that is away; deadlines are
    // ignored throughout.
    bool Good() const override { return good; }
    bool Reach(Deadline) override { return good; }
    const SourceView& View() const override { return view; }

    // Every request is logged in asked before it may be refused, so tests also see the requests
    // that failed.
    bool SetActivePort(const std::string& source, const std::string& port, Deadline) override {
        asked.push_back("port " + source + " " + port);
        if (!good || refusePorts) return false;
        view.NoteActivePort(source, port);
        // The server keeps a level per port.
        const auto level = portLevels.find(port);
        if (level != portLevels.end()) {
            pa_cvolume volume;
            pa_cvolume_set(&volume, 2, level->second);
            serverVolumes[source] = volume;
        }
        return true;
    }
    // Answers nothing for a source whose volume the server never got, or while it is away; a known
    // volume is also noted in the view, as the change event would.
    std::optional<pa_cvolume> ReadVolume(const std::string& source, Deadline) override {
        asked.push_back("read " + source);
        const auto known = serverVolumes.find(source);
        if (!good || known == serverVolumes.end()) return std::nullopt;
        view.NoteVolume(source, known->second);
        return known->second;
    }
    // Writes go to both the server's volumes and the view, so a later read gives the value back.
    bool WriteVolume(const std::string& source, const pa_cvolume& volume, Deadline) override {
        asked.push_back("write " + source);
        if (!good) return false;
        serverVolumes[source] = volume;
        view.NoteVolume(source, volume);
        return true;
    }

    // A switch only queues the events its profile brings in pending; they reach the view inside
    // WaitForView, as a real server's would while the library waits.
    bool SetCardProfile(const std::string& card, const std::string& profile, Deadline) override {
        asked.push_back("profile " + card + " " + profile);
        if (!good || refuseProfiles) return false;
        view.NoteActiveProfile(card, profile);
        const auto brings = profileBrings.find(profile);
        if (brings != profileBrings.end()) pending.push_back(brings->second);
        return true;
    }
    // The events of a profile switch come while the library waits: the old profile's sources go,
    // the new one's come.
    bool WaitForView(const std::function<bool()>& done, Deadline) override {
        // Queued events are applied one switch at a time, stopping as soon as done holds; with
        // nothing queued and done false, the wait fails at once, which is how a source not coming
        // in time is played.
        while (!done() && !pending.empty()) {
            const Brings next = pending.front();
            pending.erase(pending.begin());
            for (std::uint32_t index : next.removed) view.Remove(index);
            for (const SourceSpec& spec : next.added) Add(spec);
        }
        return done();
    }

    // A source's arrival event, with its volume put on the server so a later read finds it.
    void Add(const SourceSpec& spec) {
        view.Upsert(From(spec));
        pa_cvolume volume;
        pa_cvolume_set(&volume, 2, spec.volume);
        serverVolumes[spec.name] = volume;
    }

    // A full listing: sources, their server volumes, then the cards, after which fallback becomes
    // the default source name.
    void List(const std::vector<SourceSpec>& specs, const char* fallback, const std::vector<CardSpec>& cards = {}) {
        view.BeginList();
        for (const SourceSpec& spec : specs) {
            view.AddListed(From(spec));
            pa_cvolume volume;
            pa_cvolume_set(&volume, 2, spec.volume);
            serverVolumes[spec.name] = volume;
        }
        for (const CardSpec& card : cards) view.AddListedCard(From(card));
        view.FinishList();
        view.SetDefault(fallback);
    }

    // What activating a profile makes the server report.
    struct Brings {
        std::vector<std::uint32_t> removed;
        std::vector<SourceSpec> added;
    };
    // Keyed by profile name; a switch to a profile not in the map brings nothing.
    std::map<std::string, Brings> profileBrings;
    std::vector<Brings> pending;

    SourceView view;
    bool good = true;
    bool refusePorts = false;
    bool refuseProfiles = false;
    std::map<std::string, pa_volume_t> portLevels;
    std::map<std::string, pa_cvolume> serverVolumes;
    // Requests in order: "port <source> <port>", "read <source>", "write <source>" and "profile
    // <card> <profile>".
    Strings asked;

private:
    std::recursive_mutex mutex_;
};

// Searches the entries until InputName answers null past the last one; -1 when no entry has the
// text.
int InputNamed(RecordingSide& side, const std::string& text) {
    for (int i = 0; side.InputName(i) != nullptr; ++i) {
        if (side.InputName(i) == text) return i;
    }
    return -1;
}

// An input with no state, as one behind an inactive profile has, counts as off.
bool IsOn(RecordingSide& side, int input) {
    const auto state = side.GetInput(input);
    return state && state->on;
}

// The texts the library gives kBoard's front microphone and line-in: port description, an en dash,
// then the source description.
const char* const kFront = "Mikrofon vorne \u2013 Eingebautes Audio Analog Stereo";
const char* const kLine = "Line-In \u2013 Eingebautes Audio Analog Stereo";

// kBoard is the default beside a USB microphone without ports; the side is built after the
// listing, so it sees both at once.
class PortInputs : public ::testing::Test {
protected:
    void SetUp() override {
        server->List({kBoard, {9, "alsa_input.usb-Mic", "USB-Mikrofon"}}, kBoard.name);
        // The line-in carries a fifth of the normal volume and the front microphone half, so each
        // port's own level shows after a switch.
        server->portLevels = {{"analog-input-linein", PA_VOLUME_NORM / 5}, {"analog-input-front-mic", PA_VOLUME_NORM / 2}};
        side = std::make_unique<RecordingSide>(server);
    }
    std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
    std::unique_ptr<RecordingSide> side;
};

// With no pick made, the default source is on at the port it has active.
TEST_F(PortInputs, AtStartTheDefaultSourceIsOnAtItsActivePort) {
    EXPECT_TRUE(IsOn(*side, InputNamed(*side, kFront)));
    EXPECT_FALSE(IsOn(*side, InputNamed(*side, kLine)));
    EXPECT_EQ(side->Chosen(), InputNamed(*side, kFront));
}

TEST_F(PortInputs, SwitchingAPortOnMakesItActiveAndShowsItsOwnLevel) {
    const int line = InputNamed(*side, kLine);
    server->asked.clear();
    ASSERT_TRUE(side->SetInput(line, RecordingSide::Switch::On, std::nullopt, DeadlineIn()));
    EXPECT_EQ(server->asked, (Strings{"port alsa_input.pci-0000_00_1f.3.analog-stereo analog-input-linein",
                                      "read alsa_input.pci-0000_00_1f.3.analog-stereo"}))
        << "the port is set on its own source, and the level read after the switch";
    EXPECT_TRUE(IsOn(*side, line));
    EXPECT_FALSE(IsOn(*side, InputNamed(*side, kFront)));
    // The line-in's level NORM / 5 reads back as 0.2.
    EXPECT_NEAR(side->GetInput(line)->level, 0.2f, 1e-4);

    // The port that is active already is not set again; capture reads from the card's source.
    server->asked.clear();
    ASSERT_TRUE(side->SetInput(line, RecordingSide::Switch::On, std::nullopt, DeadlineIn()));
    EXPECT_TRUE(server->asked.empty());
    const auto capture = side->PrepareCapture(DeadlineIn());
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->source, kBoard.name);
    EXPECT_EQ(capture->port, "analog-input-linein");
}

// Even the front microphone, on before the refused request, is off afterwards, and nothing can be
// captured.
TEST_F(PortInputs, ARefusedPortLeavesNoInputOn) {
    server->refusePorts = true;
    EXPECT_FALSE(side->SetInput(InputNamed(*side, kLine), RecordingSide::Switch::On, std::nullopt, DeadlineIn()));
    for (int i = 0; side->InputName(i) != nullptr; ++i) EXPECT_FALSE(IsOn(*side, i)) << i;
    EXPECT_FALSE(side->PrepareCapture(DeadlineIn()));
}

// The view alone is changed, as another program's switch would change it; preparing the capture
// sets the chosen port again, with no volume read.
TEST_F(PortInputs, AnotherProgramsPortSwitchIsUndoneForTheRecording) {
    ASSERT_TRUE(side->SetInput(InputNamed(*side, kLine), RecordingSide::Switch::On, std::nullopt, DeadlineIn()));
    server->view.NoteActivePort(kBoard.name, "analog-input-front-mic");
    server->asked.clear();
    const auto capture = side->PrepareCapture(DeadlineIn());
    ASSERT_TRUE(capture);
    EXPECT_EQ(server->asked, (Strings{"port alsa_input.pci-0000_00_1f.3.analog-stereo analog-input-linein"}));
}

TEST_F(PortInputs, AChosenPortWhoseJackIsPulledIsAwayUntilItIsPluggedBack) {
    ASSERT_TRUE(side->SetInput(InputNamed(*side, kLine), RecordingSide::Switch::On, std::nullopt, DeadlineIn()));
    // Pulled: the server moves the source to the front microphone.
    SourceSpec pulled = kBoard;
    // ports[2] is the line-in; marking it unplugged while the view shows front as active plays the
    // server moving the source.
    pulled.ports[2].available = kNo;
    server->view.Upsert(From(pulled));
    side->TakeInputs(DeadlineIn());
    EXPECT_EQ(side->Chosen(), RecordingSide::kChoiceAway);
    EXPECT_TRUE(IsOn(*side, 0)) << "the default stands in: " << side->InputName(0);
    // With the line-in gone and the rear unplugged, the source has one usable port, so it is
    // listed under its own description at index 0.
    EXPECT_STREQ(side->InputName(0), "Eingebautes Audio Analog Stereo");

    // Plugged back in while the server keeps the front microphone active.
    server->view.Upsert(From(kBoard));
    server->asked.clear();
    side->TakeInputs(DeadlineIn());
    const int line = InputNamed(*side, kLine);
    EXPECT_EQ(side->Chosen(), line);
    EXPECT_TRUE(IsOn(*side, line));
    // The jack coming back restores the pick: the side sets the port again and reads its level,
    // though nothing but the view changed.
    EXPECT_EQ(server->asked, (Strings{"port alsa_input.pci-0000_00_1f.3.analog-stereo analog-input-linein",
                                      "read alsa_input.pci-0000_00_1f.3.analog-stereo"}))
        << "the port the user chose is made active again";
}

// The microphone comes back at index 21 rather than 9, so the pick has to follow it by its name.
TEST_F(PortInputs, APickWhileTheServerIsAwayIsOnOnceItIsBack) {
    const int usb = InputNamed(*side, "USB-Mikrofon");
    server->good = false;
    server->view.Clear();
    EXPECT_FALSE(side->SetInput(usb, RecordingSide::Switch::On, std::nullopt, DeadlineIn()));
    EXPECT_EQ(side->Chosen(), usb) << "the pick stands while the server is away";

    server->good = true;
    server->List({kBoard, {21, "alsa_input.usb-Mic", "USB-Mikrofon"}}, kBoard.name);
    side->TakeInputs(DeadlineIn());
    EXPECT_TRUE(IsOn(*side, InputNamed(*side, "USB-Mikrofon")));
    EXPECT_FALSE(IsOn(*side, InputNamed(*side, kFront)));
}

// A record start right after the server restarted, with the chosen USB microphone not set up again
// at first. What the program shows decides what may be recorded: the choice, waited for within the
// start's time; or the default standing in, once the program's list showed it so.
struct RestartRow {
    // One restart case: whether the side took the list before the start, and when the chosen
    // microphone comes back.
    const char* name;
    bool listTaken;       // the program took the list after the restart (it shows the stand-in)
    bool backBefore;      // the microphone is back before the start
    bool backWhileWaits;  // ... or comes while the start waits
    const char* recorded;  // null: the start fails
};

// Each row runs on the PortInputs fixture, with its two sources and port levels.
class StartAfterRestart : public PortInputs, public ::testing::WithParamInterface<RestartRow> {};

TEST_P(StartAfterRestart, RecordsOnlyWhatTheProgramShows) {
    const RestartRow& row = GetParam();
    const SourceSpec usb{21, "alsa_input.usb-Mic", "USB-Mikrofon"};
    ASSERT_TRUE(side->SetInput(InputNamed(*side, "USB-Mikrofon"), RecordingSide::Switch::On, std::nullopt, DeadlineIn()));
    server->good = false;
    server->view.Clear();
    // The side is told of the loss with the server away; it keeps the list it had, the USB
    // microphone still chosen.
    side->TakeInputs(DeadlineIn());  // the program follows the loss: the last list stays
    server->good = true;
    server->List({kBoard}, kBoard.name);
    if (row.listTaken) side->TakeInputs(DeadlineIn());
    if (row.backBefore) server->Add(usb);
    // A queued arrival with no removals, applied only while PrepareCapture waits for the view.
    if (row.backWhileWaits) server->pending.push_back({{}, {usb}});

    const auto capture = side->PrepareCapture(DeadlineIn());
    if (row.recorded == nullptr) {
        // The message is built only when the check fails, that is when a capture was prepared, so
        // capture holds a value whenever it is read there.
        EXPECT_FALSE(capture) << "recorded from " << capture->source;
    } else {
        ASSERT_TRUE(capture);
        EXPECT_EQ(capture->source, row.recorded);
    }
}

// Without the list taken, the start waits for the choice and records it if it comes; once the list
// shows the default standing in, that is what is recorded, and a microphone that returns meanwhile
// makes the start fail, since the side no longer shows it.
INSTANTIATE_TEST_SUITE_P(
    Inputs, StartAfterRestart,
    ::testing::Values(RestartRow{"ChoiceComesWhileTheStartWaits", false, false, true, "alsa_input.usb-Mic"},
                      RestartRow{"ChoiceNotBackInTime", false, false, false, nullptr},
                      RestartRow{"StandInTheListShowsIsRecorded", true, false, false, kBoard.name},
                      RestartRow{"ChoiceBackButTheListShowsTheStandIn", true, true, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Cards as servers describe them: each row is one card listing users posted, with the sources it
// shows (a source the listing leaves out is written as the server names it), the inputs the program
// lists for it, and what a pick of each asks of the server.
constexpr int kIn = PA_DIRECTION_INPUT;
// Port directions as plain ints, the type of CardPortSpec::direction.
constexpr int kOut = PA_DIRECTION_OUTPUT;

// A headset card at index 7 whose headset profile is unavailable; its input port belongs to that
// profile only, and the port's availability is the parameter.
CardSpec H800(const char* active, int microphone) {
    return {7, "bluez_card.88_C6_26_31_DF_F0", "H800 Logitech Headset",
            {{"a2dp_sink", "High Fidelity Playback (A2DP Sink)", 10, true},
             {"headset_head_unit", "Headset Head Unit (HSP/HFP)", 20, false},
             {"off", "Off", 0, true}},
            active,
            {{"headset-output", "Headset", 0, kUnknown, kOut, {"a2dp_sink", "headset_head_unit"}},
             {"headset-input", "Headset", 0, microphone, kIn, {"headset_head_unit"}}}};
}

// An earbuds card at index 20 whose hands-free profile is available and holds the only input port.
CardSpec Jabra(const char* active) {
    return {20, "bluez_card.70_BF_92_C9_F5_D0", "Jabra Elite 75t",
            {{"a2dp_sink", "High Fidelity Playback (A2DP Sink)", 40, true},
             {"handsfree_head_unit", "Handsfree Head Unit (HFP)", 30, true},
             {"off", "Off", 0, true}},
            active,
            {{"headset-output", "Headset", 0, kUnknown, kOut, {"a2dp_sink", "handsfree_head_unit"}},
             {"headset-input", "Headset", 0, kUnknown, kIn, {"handsfree_head_unit"}}}};
}

// A server may tell a removal after the full list's sources came and before its cards did: the
// source or card removed does not come back with the list.
TEST(SourceView, ARemovalToldWhileTheListIsTakenHolds) {
    // A removal that comes before FinishList is kept back: Remove reports no change yet, but the
    // source and the card stay out once the list is finished.
    SourceView view;
    view.BeginList();
    view.AddListed(From(kBoard));
    view.AddListed(From(Laptop(kNo)));
    view.AddListedCard(From(Jabra("a2dp_sink")));
    EXPECT_FALSE(view.Remove(Laptop(kNo).index)) << "nothing the view shows changed yet";
    view.RemoveCard(From(Jabra("a2dp_sink")).index);
    view.FinishList();
    ASSERT_EQ(view.Sources().size(), 1u);
    EXPECT_EQ(view.Sources()[0].name, kBoard.name);
    EXPECT_TRUE(view.Cards().empty());
}

// The earbuds' hands-free source, on card 20, the index of the earbuds card; a switch to that
// profile brings it.
const SourceSpec kJabraHandsfree{31, "bluez_source.70_BF_92_C9_F5_D0.handsfree_head_unit", "Jabra Elite 75t",
                                 {{"headset-input", "Headset", 0, kUnknown}}, "headset-input", 20};

// The duplex profile that joins the laptop card's analog output and input.
const char* const kLaptopDuplex = "output:analog-stereo+input:analog-stereo";

// A laptop's HDA card: internal microphone and a jack microphone.
CardSpec LaptopCard(const char* active, bool duplexAvailable, int internal, int jack) {
    // duplexAvailable sets the availability of both the input and the duplex profile; internal and
    // jack are the two microphone ports' availabilities.
    return {1, "alsa_card.pci-0000_06_00.6", "Family 17h (Models 10h-1fh) HD Audio Controller",
            {{"input:analog-stereo", "Analog Stereo Input", 32833, duplexAvailable},
             {"output:analog-stereo", "Analog Stereo Output", 39268, true},
             {kLaptopDuplex, "Analog Stereo Duplex", 39333, duplexAvailable},
             {"off", "Off", 0, true}},
            active,
            {{"analog-input-internal-mic", "Internal Microphone", 8900, internal, kIn,
              {"input:analog-stereo", kLaptopDuplex}},
             {"analog-input-mic", "Microphone", 8700, jack, kIn, {"input:analog-stereo", kLaptopDuplex}},
             {"analog-output-speaker", "Speakers", 10000, kUnknown, kOut, {"output:analog-stereo", kLaptopDuplex}},
             {"analog-output-headphones", "Headphones", 9900, kNo, kOut, {"output:analog-stereo", kLaptopDuplex}}}};
}

// The laptop card's input source, on card 1; the index is the parameter because profile switches
// bring it under a new one.
SourceSpec LaptopSource(std::uint32_t index, int jack, const char* active = "analog-input-internal-mic") {
    return {index, "alsa_input.pci-0000_06_00.6.analog-stereo",
            "Family 17h (Models 10h-1fh) HD Audio Controller Analog Stereo",
            {{"analog-input-internal-mic", "Internal Microphone", 8900, kUnknown},
             {"analog-input-mic", "Microphone", 8700, jack}},
            active, 1};
}

// The monitor of the laptop card's output: no ports, card 1.
const SourceSpec kLaptopMonitor{0, "alsa_output.pci-0000_06_00.6.analog-stereo.monitor",
                                "Monitor of Family 17h (Models 10h-1fh) HD Audio Controller Analog Stereo",
                                {}, nullptr, 1};

// Duplex profile names of the desktop card, with an analog and with a digital output.
const char* const kDesktopDuplex = "output:analog-stereo+input:analog-stereo";
const char* const kDesktopDigitalDuplex = "output:iec958-stereo+input:analog-stereo";

// An old server's desktop HDA card (no profile availability yet). Profiles of surround outputs are
// left out but one.
CardSpec DesktopCard(const char* active, int front, int linein) {
    // The four profiles that hold the analog input; every input port belongs to all of them.
    const std::vector<const char*> inputs = {"input:analog-stereo", kDesktopDuplex,
                                             "output:analog-surround-40+input:analog-stereo", kDesktopDigitalDuplex};
    return {0, "alsa_card.pci-0000_00_05.0", "Built-in Audio",
            {{"input:analog-stereo", "Analog Stereo Input", 60},
             {"output:analog-stereo", "Analog Stereo Output", 6000},
             {kDesktopDuplex, "Analog Stereo Duplex", 6060},
             {"output:analog-surround-40", "Analog Surround 4.0 Output", 700},
             {"output:analog-surround-40+input:analog-stereo", "Analog Surround 4.0 Output + Analog Stereo Input", 760},
             {"output:iec958-stereo", "Digital Stereo (IEC958) Output", 5500},
             {kDesktopDigitalDuplex, "Digital Stereo (IEC958) Output + Analog Stereo Input", 5560},
             {"off", "Off", 0}},
            active,
            {{"analog-input-microphone-front", "Front Microphone", 8500, front, kIn, inputs},
             {"analog-input-microphone-rear", "Rear Microphone", 8200, kNo, kIn, inputs},
             {"analog-input-linein", "Line In", 8100, linein, kIn, inputs},
             {"analog-output", "Analog Output", 9900, kUnknown, kOut,
              {"output:analog-stereo", kDesktopDuplex, "output:analog-surround-40",
               "output:analog-surround-40+input:analog-stereo"}},
             {"iec958-stereo-output", "Digital Output (S/PDIF)", 0, kUnknown, kOut,
              {"output:iec958-stereo", kDesktopDigitalDuplex}}},
            true};
}

// An output-only HDMI card from the same old server, with no input to list.
const CardSpec kDesktopHdmi{1, "alsa_card.pci-0000_02_00.1", "Juniper HDMI Audio [Radeon HD 5700 Series]",
                            {{"output:hdmi-stereo", "Digital Stereo (HDMI) Output", 5400}, {"off", "Off", 0}},
                            "output:hdmi-stereo",
                            {{"hdmi-output-0", "HDMI / DisplayPort", 5900, kYes, kOut, {"output:hdmi-stereo"}}},
                            true};

// A USB card in its analog duplex profile: the analog input sits in three profiles, the digital
// input in three others, none of them shared.
const CardSpec kFiiO{
    24, "alsa_card.usb-FiiO_DigiHug_USB_Audio-01", "DigiHug USB Audio",
    {{"input:analog-stereo", "Analog Stereo Input", 65},
     {"input:iec958-stereo", "Digital Stereo (IEC958) Input", 55},
     {"output:analog-stereo", "Analog Stereo Output", 6500},
     {"output:analog-stereo+input:analog-stereo", "Analog Stereo Duplex", 6565},
     {"output:analog-stereo+input:iec958-stereo", "Analog Stereo Output + Digital Stereo (IEC958) Input", 6555},
     {"output:iec958-stereo", "Digital Stereo (IEC958) Output", 5500},
     {"output:iec958-stereo+input:analog-stereo", "Digital Stereo (IEC958) Output + Analog Stereo Input", 5565},
     {"output:iec958-stereo+input:iec958-stereo", "Digital Stereo Duplex (IEC958)", 5555},
     {"off", "Off", 0}},
    "output:analog-stereo+input:analog-stereo",
    {{"analog-input", "Analog Input", 10000, kUnknown, kIn,
      {"input:analog-stereo", "output:analog-stereo+input:analog-stereo", "output:iec958-stereo+input:analog-stereo"}},
     {"iec958-stereo-input", "Digital Input (S/PDIF)", 0, kUnknown, kIn,
      {"input:iec958-stereo", "output:analog-stereo+input:iec958-stereo", "output:iec958-stereo+input:iec958-stereo"}},
     {"analog-output", "Analog Output", 9900, kUnknown, kOut,
      {"output:analog-stereo", "output:analog-stereo+input:analog-stereo", "output:analog-stereo+input:iec958-stereo"}},
     {"iec958-stereo-output", "Digital Output (S/PDIF)", 0, kUnknown, kOut,
      {"output:iec958-stereo", "output:iec958-stereo+input:analog-stereo", "output:iec958-stereo+input:iec958-stereo"}}}};

// The USB card's sources, all on card 24: its monitor, the analog input at index 45 and the
// digital input at 46.
const SourceSpec kFiiOMonitor{44, "alsa_output.usb-FiiO_DigiHug_USB_Audio-01.analog-stereo.monitor",
                              "Monitor of DigiHug USB Audio Analog Stereo", {}, nullptr, 24};
const SourceSpec kFiiOAnalog{45, "alsa_input.usb-FiiO_DigiHug_USB_Audio-01.analog-stereo",
                             "DigiHug USB Audio Analog Stereo",
                             {{"analog-input", "Analog Input", 10000, kUnknown}}, "analog-input", 24};
const SourceSpec kFiiODigital{46, "alsa_input.usb-FiiO_DigiHug_USB_Audio-01.iec958-stereo",
                              "DigiHug USB Audio Digital Stereo (IEC958)",
                              {{"iec958-stereo-input", "Digital Input (S/PDIF)", 0, kUnknown}}, "iec958-stereo-input",
                              24};

// A card whose input and duplex profiles are unavailable while it plays in its output-only
// profile; the headset microphone's availability is the parameter.
CardSpec SofCard(int headsetMic) {
    return {48, "alsa_card.pci-0000_00_1f.3-platform-sof-essx8336",
            "Tiger Lake-LP Smart Sound Technology Audio Controller",
            {{"off", "Off", 0, true},
             {"output:stereo-fallback+input:stereo-fallback", "Stereo Output + Stereo Input", 5151, false},
             {"output:stereo-fallback", "Stereo Output", 5100, true},
             {"input:stereo-fallback", "Stereo Input", 51, false},
             {"pro-audio", "Pro Audio", 1, true}},
            "output:stereo-fallback",
            {{"analog-input-headset-mic", "Headset Microphone", 8800, headsetMic, kIn,
              {"input:stereo-fallback", "output:stereo-fallback+input:stereo-fallback"}},
             {"analog-output-speaker", "Speakers", 10000, kUnknown, kOut,
              {"output:stereo-fallback", "output:stereo-fallback+input:stereo-fallback"}},
             {"analog-output-headphones", "Headphones", 9900, kNo, kOut,
              {"output:stereo-fallback", "output:stereo-fallback+input:stereo-fallback"}}}};
}

// A camera card at index 49 with two input-only profiles, one analog and one digital, each holding
// one port.
const CardSpec kCamera{49, "alsa_card.usb-BKX-Usb2.0_2MP_Camera_BKX-Usb2.0_2MP_Camera-02", "BKX-Usb2.0 2MP Camera",
                       {{"off", "Off", 0, true},
                        {"input:analog-stereo", "Analog Stereo Input", 65, true},
                        {"input:iec958-stereo", "Digital Stereo (IEC958) Input", 55, true},
                        {"pro-audio", "Pro Audio", 1, true}},
                       "input:analog-stereo",
                       {{"analog-input-mic", "Microphone", 8700, kUnknown, kIn, {"input:analog-stereo"}},
                        {"iec958-stereo-input", "Digital Input (S/PDIF)", 0, kUnknown, kIn, {"input:iec958-stereo"}}}};
// The camera's sources on card 49: analog at index 60, digital at 61.
const SourceSpec kCameraAnalog{60, "alsa_input.usb-BKX-Usb2.0_2MP_Camera_BKX-Usb2.0_2MP_Camera-02.analog-stereo",
                               "BKX-Usb2.0 2MP Camera Analog Stereo",
                               {{"analog-input-mic", "Microphone", 8700, kUnknown}}, "analog-input-mic", 49};
const SourceSpec kCameraDigital{61, "alsa_input.usb-BKX-Usb2.0_2MP_Camera_BKX-Usb2.0_2MP_Camera-02.iec958-stereo",
                                "BKX-Usb2.0 2MP Camera Digital Stereo (IEC958)",
                                {{"iec958-stereo-input", "Digital Input (S/PDIF)", 0, kUnknown}},
                                "iec958-stereo-input", 49};

// The desktop card's input source at the given index, on card 0; its active port is the front
// microphone unless that one is unplugged, then the line-in.
SourceSpec DesktopSource(std::uint32_t index, int front, int linein) {
    return {index, "alsa_input.pci-0000_00_05.0.analog-stereo", "Built-in Audio Analog Stereo",
            {{"analog-input-microphone-front", "Front Microphone", 8500, front},
             {"analog-input-microphone-rear", "Rear Microphone", 8200, kNo},
             {"analog-input-linein", "Line In", 8100, linein}},
            front != kNo ? "analog-input-microphone-front" : "analog-input-linein", 0};
}

// A pick of one input: what it asks of the server, and the text of the entry selected in the list
// taken afterwards.
struct Pick {
    // The requests logged by the pick's SetInput, in order.
    Strings asked;
    // Compared with the entry's text after the list is taken again.
    std::string selected;
};

// sources are also the listing order; the last one becomes the default.
struct CardRow {
    const char* name;
    std::vector<CardSpec> cards;
    std::vector<SourceSpec> sources;
    std::map<std::string, ScriptedServer::Brings> brings;  // what each profile switch reports
    Strings inputs;
    // picks must have one entry per input, in the same order.
    std::vector<Pick> picks;  // one for each input
};

// gtest prints the row by its name instead of its raw bytes.
void PrintTo(const CardRow& row, std::ostream* os) { *os << row.name; }

class InputsOfCards : public ::testing::TestWithParam<CardRow> {};

TEST_P(InputsOfCards, EachInputPortIsListedOnceAndAPickSwitchesWhatItNeeds) {
    const CardRow& row = GetParam();
    // Each run gets its own server, so one pick never sees the profile another one switched.
    auto fresh = [&] {
        auto server = std::make_shared<ScriptedServer>();
        // The default source is the last one listed, and the empty name when a row lists none.
        server->List(row.sources, row.sources.empty() ? "" : row.sources.back().name, row.cards);
        server->profileBrings = row.brings;
        return server;
    };
    auto listed = [](const RecordingSide& side) {
        Strings texts;
        for (int n = 0; side.InputName(n) != nullptr; ++n) texts.push_back(side.InputName(n));
        return texts;
    };
    {
        auto server = fresh();
        RecordingSide side(server);
        EXPECT_EQ(listed(side), row.inputs);
        EXPECT_TRUE(server->asked.empty()) << "listing switches nothing";
    }
    ASSERT_EQ(row.picks.size(), row.inputs.size());
    for (std::size_t i = 0; i < row.inputs.size(); ++i) {
        SCOPED_TRACE(row.inputs[i]);
        auto server = fresh();
        RecordingSide side(server);
        ASSERT_EQ(listed(side), row.inputs);
        // Each pick is made on a fresh side that has listed exactly the expected inputs.
        ASSERT_TRUE(side.SetInput(static_cast<int>(i), RecordingSide::Switch::On, std::nullopt, DeadlineIn()));
        EXPECT_EQ(server->asked, row.picks[i].asked);
        server->asked.clear();
        side.TakeInputs(DeadlineIn());
        // Taking the list after a pick only reads the view; it must not repeat a switch.
        EXPECT_TRUE(server->asked.empty()) << "taking the list switches nothing";
        const int chosen = side.Chosen();
        ASSERT_GE(chosen, 0);
        EXPECT_EQ(side.InputName(chosen), row.picks[i].selected);
        const Strings after = listed(side);
        // Exactly the chosen entry is on, and no other entry repeats the picked text, so a port
        // that moved out from behind a profile is not listed twice.
        for (int n = 0; n < static_cast<int>(after.size()); ++n) {
            EXPECT_EQ(IsOn(side, n), n == chosen) << after[static_cast<std::size_t>(n)];
            if (n != chosen) {
                EXPECT_NE(after[static_cast<std::size_t>(n)], row.inputs[i]) << "the port is one entry";
            }
        }
        const auto capture = side.PrepareCapture(DeadlineIn());
        ASSERT_TRUE(capture);
        EXPECT_FALSE(capture->source.empty()) << "capture reads from a source";
    }
}

const char* const kJabraSource = "bluez_source.70_BF_92_C9_F5_D0.handsfree_head_unit";

// Each row's brings say what a profile switch reports; in UsbDacDuplex, for example, the digital
// duplex profile removes the analog source 45 and adds the digital 46, which is why a pick of the
// digital input logs the profile, then a read of the new source.
INSTANTIATE_TEST_SUITE_P(
    Cards, InputsOfCards,
    ::testing::Values(
        // Bluetooth headset in its playback profile: its headset profile is "available: no".
        CardRow{"BtHeadsetPlayback", {H800("a2dp_sink", kNo)}, {}, {}, {}, {}},
        // ... and the same one with its profile off.
        CardRow{"BtHeadsetOff", {H800("off", kNo)}, {}, {}, {}, {}},
        // Had that headset reported its microphone, the profile alone would still keep it out.
        CardRow{"BtHeadsetProfileUnavailable", {H800("a2dp_sink", kUnknown)}, {}, {}, {}, {}},
        // Bluetooth earbuds: the microphone is only in the hands-free profile.
        CardRow{"BtEarbudsPlayback",
                {Jabra("a2dp_sink")},
                {},
                {{"handsfree_head_unit", {{}, {kJabraHandsfree}}}},
                {"Headset \u2013 Jabra Elite 75t"},
                {{{"profile bluez_card.70_BF_92_C9_F5_D0 handsfree_head_unit", std::string("read ") + kJabraSource},
                  "Jabra Elite 75t"}}},
        // Laptop in an output-only profile; its input and duplex profiles are "available: no".
        CardRow{"LaptopOutputOnlyMicUnavailable",
                {{2, "alsa_card.pci-0000_00_1b.0", "Built-in Audio",
                  {{"input:analog-stereo", "Analog Stereo Input", 65, false},
                   {"output:analog-stereo", "Analog Stereo Output", 6500, true},
                   {"output:analog-stereo+input:analog-stereo", "Analog Stereo Duplex", 6565, false},
                   {"off", "Off", 0, true}},
                  "output:analog-stereo",
                  {{"analog-input-mic", "Microphone", 8700, kNo, kIn,
                    {"input:analog-stereo", "output:analog-stereo+input:analog-stereo"}},
                   {"analog-output-headphones", "Headphones", 9900, kYes, kOut,
                    {"output:analog-stereo", "output:analog-stereo+input:analog-stereo"}}}}},
                {}, {}, {}, {}},
        // Laptop in its duplex profile, beside an HDMI card that is off: the source's own ports,
        // nothing twice; the unplugged jack microphone not at all.
        CardRow{"LaptopDuplex",
                {{0, "alsa_card.pci-0000_06_00.1", "Raven/Raven2/Fenghuang HDMI/DP Audio Controller",
                  {{"output:hdmi-stereo", "Digital Stereo (HDMI) Output", 5900, false}, {"off", "Off", 0, true}},
                  "off",
                  {{"hdmi-output-0", "HDMI / DisplayPort", 5900, kNo, kOut, {"output:hdmi-stereo"}}}},
                 LaptopCard(kLaptopDuplex, true, kUnknown, kNo)},
                {kLaptopMonitor, LaptopSource(1, kNo)},
                {},
                {"Monitor of Family 17h (Models 10h-1fh) HD Audio Controller Analog Stereo",
                 "Family 17h (Models 10h-1fh) HD Audio Controller Analog Stereo"},
                {{{}, "Monitor of Family 17h (Models 10h-1fh) HD Audio Controller Analog Stereo"},
                 {{}, "Family 17h (Models 10h-1fh) HD Audio Controller Analog Stereo"}}},
        // The same laptop in its output-only profile: the internal microphone is behind the duplex
        // profile, which keeps the output part.
        CardRow{"LaptopOutputOnlyInternalMic",
                {LaptopCard("output:analog-stereo", true, kUnknown, kNo)},
                {kLaptopMonitor},
                {{kLaptopDuplex, {{}, {LaptopSource(2, kNo)}}}},
                {"Monitor of Family 17h (Models 10h-1fh) HD Audio Controller Analog Stereo",
                 "Internal Microphone \u2013 Family 17h (Models 10h-1fh) HD Audio Controller"},
                {{{}, "Monitor of Family 17h (Models 10h-1fh) HD Audio Controller Analog Stereo"},
                 {{std::string("profile alsa_card.pci-0000_06_00.6 ") + kLaptopDuplex,
                   "read alsa_input.pci-0000_06_00.6.analog-stereo"},
                  "Family 17h (Models 10h-1fh) HD Audio Controller Analog Stereo"}}},
        // An old server's desktop card in an output-only profile, every input jack unplugged.
        CardRow{"DesktopOldServerAllUnplugged",
                {DesktopCard("output:analog-stereo", kNo, kNo), kDesktopHdmi}, {}, {}, {}, {}},
        // The same card with its digital output active and two jacks plugged: a pick keeps the
        // digital output, and the source comes at its highest port, so the line-in is set after it.
        CardRow{"DesktopDigitalOutputJacksPlugged",
                {DesktopCard("output:iec958-stereo", kYes, kYes), kDesktopHdmi},
                {},
                {{kDesktopDigitalDuplex, {{}, {DesktopSource(5, kYes, kYes)}}}},
                {"Front Microphone \u2013 Built-in Audio", "Line In \u2013 Built-in Audio"},
                {{{std::string("profile alsa_card.pci-0000_00_05.0 ") + kDesktopDigitalDuplex,
                   "read alsa_input.pci-0000_00_05.0.analog-stereo"},
                  "Front Microphone \u2013 Built-in Audio Analog Stereo"},
                 {{std::string("profile alsa_card.pci-0000_00_05.0 ") + kDesktopDigitalDuplex,
                   "port alsa_input.pci-0000_00_05.0.analog-stereo analog-input-linein",
                   "read alsa_input.pci-0000_00_05.0.analog-stereo"},
                  "Line In \u2013 Built-in Audio Analog Stereo"}}},
        // USB DAC in its analog duplex profile: the digital input is behind the profile that keeps
        // the analog output; once it is on, the analog input is the one behind a profile.
        CardRow{"UsbDacDuplex",
                {kFiiO},
                {kFiiOMonitor, kFiiOAnalog},
                {{"output:analog-stereo+input:iec958-stereo", {{45}, {kFiiODigital}}}},
                {"Monitor of DigiHug USB Audio Analog Stereo", "DigiHug USB Audio Analog Stereo",
                 "Digital Input (S/PDIF) \u2013 DigiHug USB Audio"},
                {{{}, "Monitor of DigiHug USB Audio Analog Stereo"},
                 {{}, "DigiHug USB Audio Analog Stereo"},
                 {{"profile alsa_card.usb-FiiO_DigiHug_USB_Audio-01 output:analog-stereo+input:iec958-stereo",
                   "read alsa_input.usb-FiiO_DigiHug_USB_Audio-01.iec958-stereo"},
                  "DigiHug USB Audio Digital Stereo (IEC958)"}}},
        // PipeWire laptop: the SOF card's headset microphone is unplugged and behind profiles that
        // are "available: no"; the webcam's digital input is behind its other input profile.
        CardRow{"PipeWireLaptopAndWebcam",
                {SofCard(kNo), kCamera},
                {kCameraAnalog},
                {{"input:iec958-stereo", {{60}, {kCameraDigital}}}},
                {"BKX-Usb2.0 2MP Camera Analog Stereo", "Digital Input (S/PDIF) \u2013 BKX-Usb2.0 2MP Camera"},
                {{{}, "BKX-Usb2.0 2MP Camera Analog Stereo"},
                 {{"profile alsa_card.usb-BKX-Usb2.0_2MP_Camera_BKX-Usb2.0_2MP_Camera-02 input:iec958-stereo",
                   "read alsa_input.usb-BKX-Usb2.0_2MP_Camera_BKX-Usb2.0_2MP_Camera-02.iec958-stereo"},
                  "BKX-Usb2.0 2MP Camera Digital Stereo (IEC958)"}}},
        // The SOF card's headset microphone with its availability unknown: its profiles are all
        // "available: no", so no input depends on them.
        CardRow{"PipeWireHeadsetMicBehindUnavailableProfiles", {SofCard(kUnknown)}, {}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A Bluetooth headset in its playback profile beside a desktop board, which is the default.
class CardInputs : public ::testing::Test {
protected:
    // The hands-free source comes at a quarter of the normal volume, so its level after a pick
    // reads 0.25.
    void SetUp() override {
        server->List({kBoard}, kBoard.name, {Jabra("a2dp_sink")});
        SourceSpec handsfree = kJabraHandsfree;
        handsfree.volume = PA_VOLUME_NORM / 4;
        server->profileBrings = {{"handsfree_head_unit", {{}, {handsfree}}}};
        side = std::make_unique<RecordingSide>(server);
        // Entries 0 and 1 are the board's front microphone and line-in, so the earbuds' port,
        // behind its profile, is entry 2.
        ASSERT_STREQ(side->InputName(kHeadset), "Headset \u2013 Jabra Elite 75t");
    }
    // Plays another program switching the card: the card's description changes and the hands-free
    // source leaves or arrives, with nothing logged in asked.
    void SwitchedByAnotherProgram(const char* profile) {
        server->view.UpsertCard(From(Jabra(profile)));
        if (std::string(profile) == "a2dp_sink") {
            server->view.Remove(kJabraHandsfree.index);
        } else {
            server->Add(kJabraHandsfree);
        }
    }
    // Index of the earbuds' entry, as checked in SetUp.
    static constexpr int kHeadset = 2;
    std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
    std::unique_ptr<RecordingSide> side;
};

TEST_F(CardInputs, ThePickSwitchesTheProfileThenTakesTheNewSourceAndItsLevel) {
    // Behind an inactive profile no source exists to read a level from.
    EXPECT_FALSE(side->GetInput(kHeadset)) << "no level is known behind a profile";
    server->asked.clear();
    ASSERT_TRUE(side->SetInput(kHeadset, RecordingSide::Switch::On, std::nullopt, DeadlineIn()));
    EXPECT_EQ(server->asked, (Strings{"profile bluez_card.70_BF_92_C9_F5_D0 handsfree_head_unit",
                                      std::string("read ") + kJabraSource}));
    // Before the program takes the new list, its entry of the port shows the input that is on.
    EXPECT_EQ(side->Chosen(), kHeadset);
    EXPECT_TRUE(IsOn(*side, kHeadset));
    EXPECT_FALSE(IsOn(*side, 0));
    EXPECT_NEAR(side->GetInput(kHeadset)->level, 0.25f, 1e-4);

    // Three entries again: the board's two and the hands-free source, now listed by its own
    // description since it has one port.
    EXPECT_EQ(side->TakeInputs(DeadlineIn()), 3);
    EXPECT_STREQ(side->InputName(kHeadset), "Jabra Elite 75t");
    EXPECT_EQ(side->Chosen(), kHeadset);
    EXPECT_TRUE(IsOn(*side, kHeadset));
    const auto capture = side->PrepareCapture(DeadlineIn());
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->source, kJabraSource);
    EXPECT_EQ(capture->port, "headset-input");

    // Picked again, it is on already: nothing is switched.
    server->asked.clear();
    ASSERT_TRUE(side->SetInput(kHeadset, RecordingSide::Switch::On, std::nullopt, DeadlineIn()));
    EXPECT_TRUE(server->asked.empty());
}

TEST_F(CardInputs, SwitchedBackByAnotherProgramTheChoiceIsAwayAndNothingSwitchesItAgain) {
    ASSERT_TRUE(side->SetInput(kHeadset, RecordingSide::Switch::On, std::nullopt, DeadlineIn()));
    side->TakeInputs(DeadlineIn());
    SwitchedByAnotherProgram("a2dp_sink");
    server->asked.clear();
    side->TakeInputs(DeadlineIn());
    EXPECT_STREQ(side->InputName(kHeadset), "Headset \u2013 Jabra Elite 75t") << "listed behind its profile again";
    EXPECT_EQ(side->Chosen(), RecordingSide::kChoiceAway);
    EXPECT_FALSE(IsOn(*side, kHeadset));
    EXPECT_TRUE(IsOn(*side, 0)) << "the default stands in, at its active port";
    auto capture = side->PrepareCapture(DeadlineIn());
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->source, kBoard.name);

    // A recording from the headset: once the profile is switched back, nothing stands in; back in
    // the headset profile, it is the same source again.
    SwitchedByAnotherProgram("handsfree_head_unit");
    side->TakeInputs(DeadlineIn());
    side->CaptureHeld(1);
    SwitchedByAnotherProgram("a2dp_sink");
    side->TakeInputs(DeadlineIn());
    EXPECT_FALSE(side->PrepareCapture(DeadlineIn())) << "the capture's input is away, no other is recorded";
    for (int i = 0; side->InputName(i) != nullptr; ++i) EXPECT_FALSE(IsOn(*side, i)) << i;
    side->CaptureHeld(-1);
    SwitchedByAnotherProgram("handsfree_head_unit");
    side->TakeInputs(DeadlineIn());
    capture = side->PrepareCapture(DeadlineIn());
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->source, kJabraSource);
    // asked was cleared before the first outside switch, so every profile change since then came
    // from the simulated other program.
    EXPECT_TRUE(server->asked.empty()) << "the program never switches a profile by itself: " << server->asked.size();
}

TEST_F(CardInputs, ARefusedSwitchLeavesNoInputOn) {
    // A refused switch also clears the choice to kNoChoice, not kChoiceAway, and no source is
    // there to read a level from.
    server->refuseProfiles = true;
    server->asked.clear();
    EXPECT_FALSE(side->SetInput(kHeadset, RecordingSide::Switch::On, std::nullopt, DeadlineIn()));
    EXPECT_EQ(server->asked, (Strings{"profile bluez_card.70_BF_92_C9_F5_D0 handsfree_head_unit"}));
    EXPECT_EQ(side->Chosen(), RecordingSide::kNoChoice);
    for (int i = 0; side->InputName(i) != nullptr; ++i) EXPECT_FALSE(IsOn(*side, i)) << i;
    EXPECT_FALSE(side->GetInput(kHeadset)) << "its level cannot be read";
    EXPECT_FALSE(side->PrepareCapture(DeadlineIn()));
}

TEST_F(CardInputs, ALateSourceWhoseProfileAnotherProgramSwitchesBackLeavesTheChoiceAway) {
    // With no brings, the switch succeeds but its source never comes, so SetInput fails on the
    // wait.
    server->profileBrings.clear();
    EXPECT_FALSE(side->SetInput(kHeadset, RecordingSide::Switch::On, std::nullopt, DeadlineIn()));
    SwitchedByAnotherProgram("a2dp_sink");
    side->TakeInputs(DeadlineIn());
    EXPECT_EQ(side->Chosen(), RecordingSide::kChoiceAway);
    // Once the profile is switched back, the pick is away and the default stands in, unlike
    // LateProfileSource, where the profile stays and nothing stands in.
    EXPECT_TRUE(IsOn(*side, 0)) << "the default stands in";
}

// A pick behind a profile whose source comes only after the call's time: the profile is switched,
// the pick stays the choice and the selected entry (nothing stands in for it meanwhile), and it is
// switched on when its source comes, at the port picked.
struct LateRow {
    // A card whose pick is behind a profile, and the source that profile brings once the call is
    // over.
    const char* name;
    CardSpec card;
    const char* picked;
    SourceSpec late;  // what the profile brings, after the call
    // The requests expected when the late source is taken.
    Strings askedOnceCome;
    const char* selected;  // the entry that shows it then
};

// Lets gtest print the row by its name.
void PrintTo(const LateRow& row, std::ostream* os) { *os << row.name; }

class LateProfileSource : public ::testing::TestWithParam<LateRow> {};

TEST_P(LateProfileSource, ThePickStaysSelectedAndIsOnOnceItsSourceComes) {
    const LateRow& row = GetParam();
    auto server = std::make_shared<ScriptedServer>();
    const SourceSpec usb{9, "alsa_input.usb-Mic", "USB-Mikrofon"};
    // A USB microphone with no ports is the default, so something could stand in if the side let
    // it.
    server->List({usb}, usb.name, {row.card});
    RecordingSide side(server);
    ASSERT_GE(InputNamed(side, row.picked), 0);
    EXPECT_FALSE(side.SetInput(InputNamed(side, row.picked), RecordingSide::Switch::On, std::nullopt, DeadlineIn()))
        << "its source did not come in time";

    // The card's change is told: the program takes the list again.
    side.TakeInputs(DeadlineIn());
    EXPECT_EQ(side.Chosen(), InputNamed(side, row.picked)) << "the pick stays the selected entry";
    for (int i = 0; side.InputName(i) != nullptr; ++i) EXPECT_FALSE(IsOn(side, i)) << "nothing stands in: " << i;
    EXPECT_FALSE(side.PrepareCapture(DeadlineIn())) << "no other input is recorded";

    // The arrival comes only now, after SetInput's wait has ended with nothing queued.
    server->Add(row.late);
    server->asked.clear();
    side.TakeInputs(DeadlineIn());
    // Taking the list finds the late source and switches it on, setting a port only where it came
    // at another one.
    EXPECT_EQ(server->asked, row.askedOnceCome);
    const int chosen = side.Chosen();
    ASSERT_GE(chosen, 0);
    EXPECT_STREQ(side.InputName(chosen), row.selected);
    EXPECT_TRUE(IsOn(side, chosen));
    const auto capture = side.PrepareCapture(DeadlineIn());
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->source, row.late.name);
}

// The earbuds' source comes at its only port, so only its level is read; the desktop source comes
// at the front microphone, so the picked line-in is set before the read.
INSTANTIATE_TEST_SUITE_P(
    Cards, LateProfileSource,
    ::testing::Values(
        LateRow{"BtEarbuds", Jabra("a2dp_sink"), "Headset \u2013 Jabra Elite 75t", kJabraHandsfree,
                {std::string("read ") + kJabraSource}, "Jabra Elite 75t"},
        // The source comes at its highest port: the line-in picked is set after it.
        LateRow{"DesktopLineIn", DesktopCard("output:iec958-stereo", kYes, kYes), "Line In \u2013 Built-in Audio",
                DesktopSource(5, kYes, kYes),
                {"port alsa_input.pci-0000_00_05.0.analog-stereo analog-input-linein",
                 "read alsa_input.pci-0000_00_05.0.analog-stereo"},
                "Line In \u2013 Built-in Audio Analog Stereo"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelvaro::audio
