// Start-up and shutdown of the window, the source list and the level slider.
#include <algorithm>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QSlider>
#include <QTest>

#include "FormFixture.h"

using scripted::Calls;
using scripted::CallsOf;
using Strings = std::vector<std::string>;

namespace {

struct VersionCase {
    std::uint32_t version;
    bool passes;
};

class VersionTest : public FormFixture, public ::testing::WithParamInterface<VersionCase> {};

// A refused version ends start-up before any device is opened. It gives one StartupError message
// while the window is still hidden, and the version query is the only call logged.
TEST_P(VersionTest, OnlyReleasesOfTwoFourPass) {
    scripted::Script script = TwoInputs();
    script.version = GetParam().version;
    TForm1& form = Create(script);
    if (GetParam().passes) {
        EXPECT_FALSE(form.StartupFailed());
        EXPECT_TRUE(messages.empty());
        return;
    }
    EXPECT_TRUE(form.StartupFailed());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, app::MessageKind::StartupError);
    EXPECT_EQ(messages[0].text, QStringLiteral("Falsche Version von BASS.DLL"));
    EXPECT_FALSE(messages[0].windowVisible);
    EXPECT_EQ(Calls(), Strings{"BASS_GetVersion()"}) << "no device is opened";
    // Destroying the form still frees the recording device and then the output, even though
    // start-up never opened either of them.
    Destroy();
    EXPECT_EQ(Calls(), (Strings{"BASS_GetVersion()", "BASS_RecordFree()", "BASS_Free()"}));
}

// The two accepted values are the lowest and highest with 0x0204 in the top 16 bits. The refused
// ones sit just outside that range, with 0x0203 and 0x0205 there.
INSTANTIATE_TEST_SUITE_P(Releases, VersionTest,
                         ::testing::Values(VersionCase{0x02040000, true}, VersionCase{0x0204FFFF, true},
                                           VersionCase{0x02030000, false}, VersionCase{0x02050000, false}));

// The scripted results of the two device openings (0 refuses, 1 succeeds), the leading call log
// expected, and whether start-up should end in failure.
struct DeviceCase {
    const char* name;
    BassBool recordInit;
    BassBool init;
    Strings calls;  // every call up to the message, or up to the end of start-up
    bool fails;
};

class DeviceTest : public FormFixture, public ::testing::WithParamInterface<DeviceCase> {};

// Whichever opening fails, both devices are freed, recording first, before the single error
// message. When both open, start-up goes on and nothing is freed.
TEST_P(DeviceTest, OpensBothDevicesOrReleasesBothAndEnds) {
    const DeviceCase& c = GetParam();
    scripted::Script script;  // no inputs: start-up stays short
    script.recordInit = c.recordInit;
    script.init = c.init;
    TForm1& form = Create(script);
    EXPECT_EQ(form.StartupFailed(), c.fails);
    if (!c.fails) {
        EXPECT_TRUE(messages.empty());
        const Strings calls = Calls();
        // On success the log goes on past the openings, so only its first c.calls.size() entries
        // are compared.
        ASSERT_GE(calls.size(), c.calls.size());
        EXPECT_EQ(Strings(calls.begin(), calls.begin() + c.calls.size()), c.calls);
        EXPECT_TRUE(CallsOf("BASS_RecordFree").empty());
        // A change that comes while the list is taken must wake the window: the notify is set first.
        const auto notify = std::find(calls.begin(), calls.end(), "BASS_RecordSetNotify(notify)");
        const auto taken = std::find(calls.begin(), calls.end(), "BASS_RecordTakeInputs()");
        // A missing notify call makes find return end, which is not before a found take, so the
        // check fails. A missing take fails the second half.
        EXPECT_TRUE(notify < taken && taken != calls.end());
        return;
    }
    // On failure the whole log must match exactly, so nothing may be called after the two
    // releases.
    EXPECT_EQ(Calls(), c.calls);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, app::MessageKind::Error);
    EXPECT_EQ(messages[0].text, QStringLiteral("Aufnahmegerät kann nicht gestartet werden"));
    EXPECT_FALSE(messages[0].windowVisible);
    // callsBefore is the log length when the message was raised. Matching the full expected list
    // puts both releases ahead of the message.
    EXPECT_EQ(messages[0].callsBefore, c.calls.size()) << "both devices are released before the message";
    // A failed start-up leaves the form without an image.
    EXPECT_EQ(form.Image(), nullptr);
}

// In RecordingFails, BASS_Init is never called, yet BASS_Free still follows BASS_RecordFree. Each
// case's name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(
    Openings, DeviceTest,
    ::testing::Values(
        DeviceCase{"RecordingFails", 0, 1,
                   {"BASS_GetVersion()", "BASS_RecordInit(-1)", "BASS_RecordFree()", "BASS_Free()"}, true},
        DeviceCase{"OutputFails", 1, 0,
                   {"BASS_GetVersion()", "BASS_RecordInit(-1)", "BASS_Init(-1, 96000, 0, window, null)",
                    "BASS_RecordFree()", "BASS_Free()"},
                   true},
        DeviceCase{"BothOpen", 1, 1,
                   {"BASS_GetVersion()", "BASS_RecordInit(-1)", "BASS_Init(-1, 96000, 0, window, null)"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Even with inputs present, the form starts with the record caption "Aufnahme" and an image that
// holds no data.
TEST_F(FormFixture, StartsIdleWithPlayAndSaveDisabled) {
    TForm1& form = Create(TwoInputs());
    EXPECT_EQ(Commands(), (States{"Aufnahme", false, false, true}));
    ASSERT_NE(form.Image(), nullptr);
    EXPECT_FALSE(form.Image()->HasData());
}

// ForgetCalls clears the start-up log, so only the calls made by shutdown are compared.
TEST_F(FormFixture, ShutdownReleasesRecordingThenOutput) {
    Create(TwoInputs());
    scripted::ForgetCalls();
    Destroy();
    // No wake from the library may reach the window once it goes.
    EXPECT_EQ(Calls(), (Strings{"BASS_RecordSetNotify(null)", "BASS_RecordFree()", "BASS_Free()"}));
}

// The inputs the scripted library reports, and the index the list should select, where -1 means
// none.
struct InputsCase {
    const char* name;
    std::vector<scripted::Input> inputs;
    int selected;
};

class InputsTest : public FormFixture, public ::testing::WithParamInterface<InputsCase> {};

// The list mirrors the inputs' names in order and selects the last input that reports itself on.
// After start-up, only that input is on.
TEST_P(InputsTest, ListsInputsSelectsLastOnAndLeavesOnlyItOn) {
    const InputsCase& c = GetParam();
    scripted::Script script;
    script.inputs = c.inputs;
    TForm1& form = Create(script);

    ASSERT_EQ(form.ComboBox1->count(), static_cast<int>(c.inputs.size()));
    for (std::size_t i = 0; i < c.inputs.size(); ++i)
        EXPECT_EQ(form.ComboBox1->itemText(static_cast<int>(i)).toStdString(), c.inputs[i].name);
    EXPECT_EQ(form.ComboBox1->currentIndex(), c.selected);

    // Every input switched off up to the first refusal, then the selected one on.
    Strings expected;
    // The loop runs one index past the last input, because the index where the library refuses
    // ends the switch-off. With the four inputs of SeveralOnLastWins, indexes 0 to 4 are switched
    // off and then input 2 is switched on. With no inputs, only index 0 is switched off, and then
    // -1 is switched on.
    for (std::size_t i = 0; i <= c.inputs.size(); ++i)
        expected.push_back("BASS_RecordSetInput(" + std::to_string(i) + ", 0x10000, -1)");
    expected.push_back("BASS_RecordSetInput(" + std::to_string(c.selected) + ", 0x20000, -1)");
    const Strings switches = CallsOf("BASS_RecordSetInput");
    ASSERT_GE(switches.size(), expected.size());
    // Later switches may follow, so only the leading calls are compared.
    EXPECT_EQ(Strings(switches.begin(), switches.begin() + expected.size()), expected);
    // With selected at -1, as in NoneOn, every input must end up off.
    for (std::size_t i = 0; i < c.inputs.size(); ++i)
        EXPECT_EQ(scripted::Current().inputs[i].on, static_cast<int>(i) == c.selected) << "input " << i;
}

// In SeveralOnLastWins, inputs 0 and 2 report on, and the later one, 2, is selected.
INSTANTIATE_TEST_SUITE_P(
    Sets, InputsTest,
    ::testing::Values(InputsCase{"None", {}, -1},
                      InputsCase{"OneOn", {{"Mikrofon", true, 0.5f}}, 0},
                      InputsCase{"SeveralOnLastWins",
                                 {{"Mikrofon", true, 0.5f}, {"Line", false, 0.5f}, {"Monitor", true, 0.5f},
                                  {"Headset", false, 0.5f}},
                                 2},
                      InputsCase{"NoneOn", {{"Mikrofon", false, 0.5f}, {"Line", false, 0.5f}}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// With an empty input list, the index -1 is the one switched on. Record then starts no capture,
// frees no stream, keeps the commands as they were and shows no message.
TEST_F(FormFixture, NoInputsUseMinusOneAndRecordDoesNothing) {
    TForm1& form = Create(scripted::Script{});
    EXPECT_EQ(form.ComboBox1->currentIndex(), -1);
    const Strings switches = CallsOf("BASS_RecordSetInput");
    ASSERT_FALSE(switches.empty());
    EXPECT_EQ(switches.back(), "BASS_RecordSetInput(-1, 0x20000, -1)") << "the input left on is -1";
    scripted::ForgetCalls();
    Record();
    EXPECT_TRUE(CallsOf("BASS_RecordStart").empty());
    EXPECT_TRUE(CallsOf("BASS_StreamFree").empty());
    EXPECT_EQ(Commands(), (States{"Aufnahme", false, false, true}));
    EXPECT_TRUE(messages.empty());
}

// The level the input reports, with nullopt for a level that cannot be read, the slider position
// and label expected from it, and whether that position is written back.
struct LevelCase {
    const char* name;
    std::optional<float> level;
    int position;
    const char* label;
    bool writesBack;
};

class LevelTest : public FormFixture, public ::testing::WithParamInterface<LevelCase> {};

// The expected positions send exact halves to the even neighbour: 0.125 gives 12.5 and becomes 12,
// while 0.375 gives 37.5 and becomes 38.
TEST_P(LevelTest, ReadsLevelIntoSliderAndWritesBackOnlyOnChange) {
    const LevelCase& c = GetParam();
    scripted::Script script;
    script.inputs = {{"Mikrofon", true, c.level}};
    TForm1& form = Create(script);
    EXPECT_EQ(form.TrackBar1->value(), c.position);
    EXPECT_EQ(form.Label2->text(), QString::fromUtf8(c.label));
    // The prefix matches level writes to input 0 only. On and off switches carry 0x10000 or
    // 0x20000 in that place.
    const Strings writes = CallsOf("BASS_RecordSetInput(0, 0x0,");
    if (c.writesBack) {
        char expected[64];
        // The value written is the slider position over 100, not the level read. For 0.125 the
        // position is 12, so the write carries 0.12.
        std::snprintf(expected, sizeof expected, "BASS_RecordSetInput(0, 0x0, %g)", c.position / 100.0f);
        EXPECT_EQ(writes, Strings{expected});
    } else {
        EXPECT_TRUE(writes.empty());
        // For the Unreadable case, both sides are nullopt.
        EXPECT_EQ(scripted::Current().inputs[0].level, c.level) << "the server keeps its own level";
    }
}

// The slider starts at 0, so a level that rounds to 0, or that cannot be read, writes nothing back;
// one that reads as 100 % may be a boost above it, which is left alone.
INSTANTIATE_TEST_SUITE_P(Levels, LevelTest,
                         ::testing::Values(LevelCase{"Zero", 0.0f, 0, "0 %", false},
                                           LevelCase{"EighthRoundsDown", 0.125f, 12, "12 %", true},
                                           LevelCase{"ThreeEighthsRoundsUp", 0.375f, 38, "38 %", true},
                                           LevelCase{"Full", 1.0f, 100, "100 %", false},
                                           LevelCase{"AboveFullIsLeftAlone", 1.5f, 100, "100 %", false},
                                           LevelCase{"Unreadable", std::nullopt, 0, "0 %", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A boosted input, reached at start-up or by the user's pick, shows 100 % and keeps its boost until
// the user moves the slider; that one move writes the chosen level.
class BoostTest : public FormFixture, public ::testing::WithParamInterface<bool> {};

// If picked is false, the boosted input is on at start-up. If picked is true, Line starts on at
// 0.5, so the slider reads 50, and a key press then moves the list up to the boosted input.
TEST_P(BoostTest, BoostAboveFullIsLeftAloneUntilTheUserMovesTheSlider) {
    const bool picked = GetParam();
    scripted::Script script;
    script.inputs = {{"Mikrofon", !picked, 1.5f}, {"Line", picked, 0.5f}};
    TForm1& form = Create(script);
    if (picked) {
        ASSERT_EQ(form.TrackBar1->value(), 50);
        form.ComboBox1->setFocus();
        // A key press is a user action, which reaches the form's handling, unlike setCurrentIndex.
        QTest::keyClick(form.ComboBox1, Qt::Key_Up);
    }
    ASSERT_EQ(form.ComboBox1->currentIndex(), 0);
    EXPECT_TRUE(scripted::Current().inputs[0].on);
    EXPECT_EQ(form.TrackBar1->value(), 100);
    EXPECT_EQ(form.Label2->text(), QStringLiteral("100 %"));
    // Neither path writes a level to input 0, so the server keeps 1.5.
    EXPECT_TRUE(CallsOf("BASS_RecordSetInput(0, 0x0,").empty());
    EXPECT_EQ(scripted::Current().inputs[0].level, 1.5f) << "the server's boost stays";

    scripted::ForgetCalls();
    form.TrackBar1->setFocus();
    QTest::keyClick(form.TrackBar1, Qt::Key_Left);
    // One line step of 10 takes the slider from 100 to 90, and 90 is written as 0.9.
    EXPECT_EQ(form.TrackBar1->value(), 90);
    EXPECT_EQ(CallsOf("BASS_RecordSetInput"), Strings{"BASS_RecordSetInput(0, 0x0, 0.9)"});
    EXPECT_FLOAT_EQ(*scripted::Current().inputs[0].level, 0.9f);
}

INSTANTIATE_TEST_SUITE_P(Reached, BoostTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByPick" : "AtStartUp"; });

// TwoInputs starts with input 1 selected and the slider at 75.
TEST_F(FormFixture, SliderWritesLevelOnlyWhenItsPositionChanges) {
    TForm1& form = Create(TwoInputs());
    ASSERT_EQ(form.TrackBar1->value(), 75);
    scripted::ForgetCalls();

    // Setting the value the slider already holds changes nothing, so no level is written.
    form.TrackBar1->setValue(75);
    EXPECT_TRUE(Calls().empty());

    form.TrackBar1->setFocus();
    QTest::keyClick(form.TrackBar1, Qt::Key_Left);  // one line step
    // One step of 10 takes 75 down to 65, which is written as 0.65 and shown as "65 %".
    EXPECT_EQ(form.TrackBar1->value(), 65);
    EXPECT_EQ(Calls(), Strings{"BASS_RecordSetInput(1, 0x0, 0.65)"});
    EXPECT_FLOAT_EQ(*scripted::Current().inputs[1].level, 0.65f);
    EXPECT_EQ(form.Label2->text(), QStringLiteral("65 %"));
}

TEST_F(FormFixture, UserSelectionSwitchesInputAndShowsItsLevel) {
    TForm1& form = Create(TwoInputs());
    ASSERT_EQ(form.ComboBox1->currentIndex(), 1);
    scripted::ForgetCalls();

    form.ComboBox1->setCurrentIndex(0);  // the program's own choice raises nothing
    EXPECT_TRUE(Calls().empty());
    // Index 1 is restored so that the key press below moves the selection from 1 to 0.
    form.ComboBox1->setCurrentIndex(1);

    form.ComboBox1->setFocus();
    QTest::keyClick(form.ComboBox1, Qt::Key_Up);
    ASSERT_EQ(form.ComboBox1->currentIndex(), 0);
    // Switched on after every switch-off, and its level read once it is on.
    const Strings switches = CallsOf("BASS_RecordSetInput");
    const auto on = std::find(switches.begin(), switches.end(), "BASS_RecordSetInput(0, 0x20000, -1)");
    ASSERT_NE(on, switches.end()) << testing::PrintToString(Calls());
    // Any later call carrying 0x10000 would switch an input off after the choice is already on.
    EXPECT_TRUE(std::none_of(on, switches.end(),
                             [](const std::string& call) { return call.find(", 0x10000, ") != std::string::npos; }))
        << "nothing is switched off after the choice is on";
    // The level of input 0 is read only after it is switched on.
    EXPECT_TRUE(scripted::CallsInOrder({"BASS_RecordSetInput(0, 0x20000, -1)", "BASS_RecordGetInput(0)"}));
    EXPECT_TRUE(scripted::Current().inputs[0].on);
    EXPECT_FALSE(scripted::Current().inputs[1].on);
    // The slider takes input 0's level of 0.5 from TwoInputs.
    EXPECT_EQ(form.TrackBar1->value(), 50);
    EXPECT_EQ(form.Label2->text(), QStringLiteral("50 %"));
}

}  // namespace
