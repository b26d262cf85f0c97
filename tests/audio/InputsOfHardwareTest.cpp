// The inputs of real sound hardware, without a server: the private test servers have no ports, so
// the library's view is fed here with source descriptions shaped as a desktop's cards report them,
// and the recording side asks a scripted server.
#include "RecordingSide.h"
#include "SourceServer.h"
#include "SourceView.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace pelvaro::audio {
namespace {

using Strings = std::vector<std::string>;

constexpr int kNo = PA_PORT_AVAILABLE_NO;
constexpr int kYes = PA_PORT_AVAILABLE_YES;
constexpr int kUnknown = PA_PORT_AVAILABLE_UNKNOWN;

struct PortSpec {
    const char* name;
    const char* description;
    std::uint32_t priority;
    int available;
};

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
    explicit Description(const SourceSpec& spec) {
        ports_.resize(spec.ports.size());
        for (std::size_t i = 0; i < spec.ports.size(); ++i) {
            pa_source_port_info& port = ports_[i];
            port.name = spec.ports[i].name;
            port.description = spec.ports[i].description;
            port.priority = spec.ports[i].priority;
            port.available = spec.ports[i].available;
            pointers_.push_back(&port);
            if (spec.active != nullptr && std::string(spec.active) == port.name) info_.active_port = &port;
        }
        info_.index = spec.index;
        info_.name = spec.name;
        info_.description = spec.description;
        info_.card = spec.card;
        pa_cvolume_set(&info_.volume, 2, spec.volume);
        info_.n_ports = static_cast<std::uint32_t>(pointers_.size());
        info_.ports = pointers_.empty() ? nullptr : pointers_.data();
    }
    const pa_source_info& Info() const { return info_; }

private:
    pa_source_info info_{};
    std::vector<pa_source_port_info> ports_;
    std::vector<pa_source_port_info*> pointers_;
};

Source From(const SourceSpec& spec) { return SourceFromInfo(Description(spec).Info()); }

Strings Texts(const SourceView& view) {
    Strings texts;
    for (const InputEntry& input : ListInputs(view.Sources())) texts.push_back(input.text);
    return texts;
}

const SourceSpec kBoard{3, "alsa_input.pci-0000_00_1f.3.analog-stereo", "Eingebautes Audio Analog Stereo",
                        {{"analog-input-front-mic", "Mikrofon vorne", 8500, kYes},
                         {"analog-input-rear-mic", "Mikrofon hinten", 8200, kNo},
                         {"analog-input-linein", "Line-In", 8100, kUnknown}},
                        "analog-input-front-mic", 0};

SourceSpec Laptop(int headset) {
    return {5, "alsa_input.pci-0000_00_1b.0.analog-stereo", "Eingebautes Audio",
            {{"analog-input-internal-mic", "Internes Mikrofon", 8900, kUnknown},
             {"analog-input-headset-mic", "Headset-Mikrofon", 8800, headset}},
            "analog-input-internal-mic", 1};
}

struct HardwareCase {
    const char* name;
    std::vector<SourceSpec> listed;   // the full list, in the server's order
    std::vector<SourceSpec> changed;  // descriptions asked again after events, in order
    std::vector<std::uint32_t> removed = {};  // removal events, which come before those
    Strings inputs;
};

class InputsOfHardware : public ::testing::TestWithParam<HardwareCase> {};

TEST_P(InputsOfHardware, EachUsablePortIsOneInputAndEveryEntryIsDistinct) {
    const HardwareCase& c = GetParam();
    SourceView view;
    view.BeginList();
    for (const SourceSpec& spec : c.listed) view.AddListed(From(spec));
    view.FinishList();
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
    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }
    bool Good() const override { return good; }
    bool Reach(Deadline) override { return good; }
    const SourceView& View() const override { return view; }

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
    std::optional<pa_cvolume> ReadVolume(const std::string& source, Deadline) override {
        asked.push_back("read " + source);
        const auto known = serverVolumes.find(source);
        if (!good || known == serverVolumes.end()) return std::nullopt;
        view.NoteVolume(source, known->second);
        return known->second;
    }
    bool WriteVolume(const std::string& source, const pa_cvolume& volume, Deadline) override {
        asked.push_back("write " + source);
        if (!good) return false;
        serverVolumes[source] = volume;
        view.NoteVolume(source, volume);
        return true;
    }

    void List(const std::vector<SourceSpec>& specs, const char* fallback) {
        view.BeginList();
        for (const SourceSpec& spec : specs) {
            view.AddListed(From(spec));
            pa_cvolume volume;
            pa_cvolume_set(&volume, 2, spec.volume);
            serverVolumes[spec.name] = volume;
        }
        view.FinishList();
        view.SetDefault(fallback);
    }

    SourceView view;
    bool good = true;
    bool refusePorts = false;
    std::map<std::string, pa_volume_t> portLevels;
    std::map<std::string, pa_cvolume> serverVolumes;
    Strings asked;

private:
    std::recursive_mutex mutex_;
};

int InputNamed(RecordingSide& side, const std::string& text) {
    for (int i = 0; side.InputName(i) != nullptr; ++i) {
        if (side.InputName(i) == text) return i;
    }
    return -1;
}

bool IsOn(RecordingSide& side, int input) {
    const auto state = side.GetInput(input);
    return state && state->on;
}

const char* const kFront = "Mikrofon vorne \u2013 Eingebautes Audio Analog Stereo";
const char* const kLine = "Line-In \u2013 Eingebautes Audio Analog Stereo";

class PortInputs : public ::testing::Test {
protected:
    void SetUp() override {
        server->List({kBoard, {9, "alsa_input.usb-Mic", "USB-Mikrofon"}}, kBoard.name);
        server->portLevels = {{"analog-input-linein", PA_VOLUME_NORM / 5}, {"analog-input-front-mic", PA_VOLUME_NORM / 2}};
        side = std::make_unique<RecordingSide>(server);
    }
    std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
    std::unique_ptr<RecordingSide> side;
};

TEST_F(PortInputs, AtStartTheDefaultSourceIsOnAtItsActivePort) {
    EXPECT_TRUE(IsOn(*side, InputNamed(*side, kFront)));
    EXPECT_FALSE(IsOn(*side, InputNamed(*side, kLine)));
    EXPECT_EQ(side->Chosen(), InputNamed(*side, kFront));
}

TEST_F(PortInputs, SwitchingAPortOnMakesItActiveAndShowsItsOwnLevel) {
    const int line = InputNamed(*side, kLine);
    server->asked.clear();
    ASSERT_TRUE(side->SetInput(line, RecordingSide::Switch::On, std::nullopt));
    EXPECT_EQ(server->asked, (Strings{"port alsa_input.pci-0000_00_1f.3.analog-stereo analog-input-linein",
                                      "read alsa_input.pci-0000_00_1f.3.analog-stereo"}))
        << "the port is set on its own source, and the level read after the switch";
    EXPECT_TRUE(IsOn(*side, line));
    EXPECT_FALSE(IsOn(*side, InputNamed(*side, kFront)));
    EXPECT_NEAR(side->GetInput(line)->level, 0.2f, 1e-4);

    // The port that is active already is not set again; capture reads from the card's source.
    server->asked.clear();
    ASSERT_TRUE(side->SetInput(line, RecordingSide::Switch::On, std::nullopt));
    EXPECT_TRUE(server->asked.empty());
    const auto capture = side->PrepareCapture();
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->source, kBoard.name);
    EXPECT_EQ(capture->port, "analog-input-linein");
}

TEST_F(PortInputs, ARefusedPortLeavesNoInputOn) {
    server->refusePorts = true;
    EXPECT_FALSE(side->SetInput(InputNamed(*side, kLine), RecordingSide::Switch::On, std::nullopt));
    for (int i = 0; side->InputName(i) != nullptr; ++i) EXPECT_FALSE(IsOn(*side, i)) << i;
    EXPECT_FALSE(side->PrepareCapture());
}

TEST_F(PortInputs, AnotherProgramsPortSwitchIsUndoneForTheRecording) {
    ASSERT_TRUE(side->SetInput(InputNamed(*side, kLine), RecordingSide::Switch::On, std::nullopt));
    server->view.NoteActivePort(kBoard.name, "analog-input-front-mic");
    server->asked.clear();
    const auto capture = side->PrepareCapture();
    ASSERT_TRUE(capture);
    EXPECT_EQ(server->asked, (Strings{"port alsa_input.pci-0000_00_1f.3.analog-stereo analog-input-linein"}));
}

TEST_F(PortInputs, AChosenPortWhoseJackIsPulledIsAwayUntilItIsPluggedBack) {
    ASSERT_TRUE(side->SetInput(InputNamed(*side, kLine), RecordingSide::Switch::On, std::nullopt));
    // Pulled: the server moves the source to the front microphone.
    SourceSpec pulled = kBoard;
    pulled.ports[2].available = kNo;
    server->view.Upsert(From(pulled));
    side->TakeInputs();
    EXPECT_EQ(side->Chosen(), RecordingSide::kChoiceAway);
    EXPECT_TRUE(IsOn(*side, 0)) << "the default stands in: " << side->InputName(0);
    EXPECT_STREQ(side->InputName(0), "Eingebautes Audio Analog Stereo");

    // Plugged back in while the server keeps the front microphone active.
    server->view.Upsert(From(kBoard));
    server->asked.clear();
    side->TakeInputs();
    const int line = InputNamed(*side, kLine);
    EXPECT_EQ(side->Chosen(), line);
    EXPECT_TRUE(IsOn(*side, line));
    EXPECT_EQ(server->asked, (Strings{"port alsa_input.pci-0000_00_1f.3.analog-stereo analog-input-linein",
                                      "read alsa_input.pci-0000_00_1f.3.analog-stereo"}))
        << "the port the user chose is made active again";
}

TEST_F(PortInputs, APickWhileTheServerIsAwayIsOnOnceItIsBack) {
    const int usb = InputNamed(*side, "USB-Mikrofon");
    server->good = false;
    server->view.Clear();
    EXPECT_FALSE(side->SetInput(usb, RecordingSide::Switch::On, std::nullopt));
    EXPECT_EQ(side->Chosen(), usb) << "the pick stands while the server is away";

    server->good = true;
    server->List({kBoard, {21, "alsa_input.usb-Mic", "USB-Mikrofon"}}, kBoard.name);
    side->TakeInputs();
    EXPECT_TRUE(IsOn(*side, InputNamed(*side, "USB-Mikrofon")));
    EXPECT_FALSE(IsOn(*side, InputNamed(*side, kFront)));
}

}  // namespace
}  // namespace pelvaro::audio
