// The library on a living desktop, against a real server: sources that come and go, levels changed
// by other programs, a server that is killed and started again or stopped, and why captures end.
#include "AudioTesting.h"
#include "StallingProxy.h"
#include "TestHooks.h"
#include "Tone.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace pelvaro::test {
namespace {

// What the library's notification reports: how often it came, when last, and the library's count
// of connections made at that moment (so a test can wait for the notification of a reconnect).
struct Told {
    std::mutex mutex;
    std::condition_variable came;
    int count = 0;
    Clock::time_point last{};
    std::uint32_t connects = 0;

    static void Notify(void* user) {
        auto* told = static_cast<Told*>(user);
        const std::uint32_t connects = BASS_RecordGetConnects();
        {
            std::lock_guard lock(told->mutex);
            ++told->count;
            told->last = Clock::now();
            told->connects = std::max(told->connects, connects);
        }
        told->came.notify_all();
    }
    int Count() {
        std::lock_guard lock(mutex);
        return count;
    }
    // Waits until more than `seen` notifications came; false after `limit`.
    bool WaitBeyond(int seen, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return came.wait_for(lock, limit, [&] { return count > seen; });
    }
    // Waits until a notification came after the library had made more than `connects` connections.
    bool WaitForConnectsBeyond(std::uint32_t connects, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return came.wait_for(lock, limit, [&] { return this->connects > connects; });
    }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Captures about `seconds` from the input that is on; answers the frequency heard (0 for none).
double CapturedFrequency(double seconds) {
    CaptureLog log;
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    EXPECT_NE(handle, 0u) << "the capture must start";
    if (handle == 0) return 0.0;
    EXPECT_TRUE(log.WaitForBlocks(static_cast<std::size_t>(seconds * 50)));
    EXPECT_NE(BASS_ChannelStop(handle), 0);
    std::lock_guard lock(log.mutex);
    const std::size_t frames = log.samples.size() / 2;
    if (frames <= 9600) return 0.0;
    // The first 0.1 s is left out: there the server's resampler settles.
    return DominantFrequency(log.samples.data() + 9600 * 2, frames - 9600, 2, 0, 96000.0);
}

// Sources that come and go, and a server that goes away, as a desktop sees them. The helpers are
// public for the tables of cases below.
class LivingDesktop : public ServerTest {
public:
    bool AddTone(const std::string& name, double frequency, const std::string& description = "") {
        return server_.AddToneSource(name, frequency, description);
    }
    bool RemoveSource(const std::string& name) { return server_.RemoveSource(name); }
    void KillServer() { server_.Kill(); }
    PulseServer& Server() { return server_; }
    int InputOf(const std::string& name) const { return InputNamed(DescriptionOf(name)); }

    // What the library and the server hold now, for a failure's message.
    std::string Situation() const {
        std::string text = "library: " + std::to_string(BASS_RecordGetConnects()) + " connects, chosen " +
                           std::to_string(BASS_RecordGetChosen()) + "\n";
        for (int i = 0; BASS_RecordGetInputName(i) != nullptr; ++i) {
            const std::uint32_t state = BASS_RecordGetInput(i, nullptr);
            text += "  " + std::to_string(i) + " " + BASS_RecordGetInputName(i) +
                    (state == kInputError ? " (not there)" : (state & kInputOff) != 0 ? " (off)" : " (on)") + "\n";
        }
        return text + "server:\n" + server_.Pactl("info") + server_.Pactl("list short sources");
    }

    // Takes the library's fresh list until it holds the source `name`; true once it does.
    bool TakeUntilListed(const std::string& name) {
        return WaitUntil([&] {
            BASS_RecordTakeInputs();
            return InputOf(name) >= 0;
        });
    }
};

TEST_P(LivingDesktop, AReplugggedDeviceIsTheSameInputAndRecordsItsNewTone) {
    ASSERT_TRUE(AddTone("pelvaro_plug", 880.0));
    ASSERT_TRUE(TakeUntilListed("pelvaro_plug"));
    const std::string description = DescriptionOf("pelvaro_plug");
    const int plug = InputNamed(description);
    ASSERT_GE(plug, 0);
    ASSERT_NE(BASS_RecordSetInput(plug, kInputOn, -1.0f), 0);
    EXPECT_NEAR(CapturedFrequency(0.5), 880.0, 5.0);

    // Unplugged, then plugged back in: the server gives it a new index, and another tone here.
    ASSERT_TRUE(RemoveSource("pelvaro_plug"));
    ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetInput(plug, nullptr) == kInputError; }));
    ASSERT_TRUE(AddTone("pelvaro_plug", 1320.0));
    ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetInput(plug, nullptr) != kInputError; }))
        << "the input the program holds finds its source again by name";
    EXPECT_EQ(BASS_RecordGetInputName(plug), description);
    ASSERT_NE(BASS_RecordSetInput(plug, kInputOn, -1.0f), 0);
    EXPECT_NEAR(CapturedFrequency(0.5), 1320.0, 5.0);
}

// Two microphones of one model: two entries told apart, each recording its own device.
TEST_P(LivingDesktop, TwoDevicesOfOneNameAreTwoInputsEachRecordingItsOwn) {
    ASSERT_TRUE(AddTone("pelvaro_twin_a", 660.0, "Zwillingsmikrofon"));
    ASSERT_TRUE(AddTone("pelvaro_twin_b", 990.0, "Zwillingsmikrofon"));
    ASSERT_TRUE(WaitUntil([&] {
        BASS_RecordTakeInputs();
        return InputNamed("Zwillingsmikrofon") >= 0 && InputNamed("Zwillingsmikrofon (2)") >= 0;
    })) << "two distinct entries";
    const int first = InputNamed("Zwillingsmikrofon");
    const int second = InputNamed("Zwillingsmikrofon (2)");
    EXPECT_LT(first, second) << "the later one in the server's order is told apart";
    ASSERT_NE(BASS_RecordSetInput(second, kInputOn, -1.0f), 0);
    EXPECT_EQ(BASS_RecordGetChosen(), second);
    const double heardSecond = CapturedFrequency(0.5);
    ASSERT_NE(BASS_RecordSetInput(first, kInputOn, -1.0f), 0);
    const double heardFirst = CapturedFrequency(0.5);
    EXPECT_NEAR(std::abs(heardFirst - heardSecond), 330.0, 10.0) << "each entry records its own device";
    EXPECT_NEAR(heardFirst + heardSecond, 1650.0, 10.0);
}

TEST_P(LivingDesktop, ARemovedInputFailsWhenChosenAndLeavesNoInputOn) {
    ASSERT_TRUE(AddTone("pelvaro_gone", 880.0));
    ASSERT_TRUE(TakeUntilListed("pelvaro_gone"));
    const int gone = InputNamed(DescriptionOf("pelvaro_gone"));
    const int sine = InputNamed(DescriptionOf(PulseServer::kSineSource));
    ASSERT_GE(gone, 0);
    ASSERT_EQ(BASS_RecordGetInput(sine, nullptr) & kInputOff, 0u) << "the default is on";
    const auto sineVolumes = SourceVolumes(PulseServer::kSineSource);

    ASSERT_TRUE(RemoveSource("pelvaro_gone"));
    ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetInput(gone, nullptr) == kInputError; }));
    EXPECT_EQ(BASS_RecordSetInput(gone, kInputOn, -1.0f), 0);
    EXPECT_EQ(BASS_RecordSetInput(gone, 0, 0.5f), 0);
    for (int i = 0; BASS_RecordGetInputName(i) != nullptr; ++i) {
        const std::uint32_t flags = BASS_RecordGetInput(i, nullptr);
        EXPECT_EQ(flags & kInputOff, kInputOff) << "input " << i << " must not stay on";
    }
    CaptureLog log;
    EXPECT_EQ(BASS_RecordStart(96000, 2, 0, &LogBlock, &log), 0u) << "nothing is on to record";
    EXPECT_EQ(SourceVolumes(PulseServer::kSineSource), sineVolumes)
        << "the level of another source is untouched";
}

TEST_P(LivingDesktop, WhenTheInputThatIsOnVanishesTheDefaultIsOn) {
    ASSERT_TRUE(AddTone("pelvaro_gone", 880.0));
    ASSERT_TRUE(TakeUntilListed("pelvaro_gone"));
    const int gone = InputNamed(DescriptionOf("pelvaro_gone"));
    const int sine = InputNamed(DescriptionOf(PulseServer::kSineSource));
    ASSERT_NE(BASS_RecordSetInput(gone, kInputOn, -1.0f), 0);
    ASSERT_EQ(BASS_RecordGetInput(sine, nullptr) & kInputOff, kInputOff);

    ASSERT_TRUE(RemoveSource("pelvaro_gone"));
    ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetInput(sine, nullptr) == 0; }))
        << "with no capture running the server's default source becomes the input that is on";
    CaptureLog log;
    const BassHandle unseen = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    StoppedAtExit stop(unseen);
    EXPECT_EQ(unseen, 0u) << "the program's list still shows the vanished input: the default is not recorded unseen";
    ASSERT_EQ(BASS_RecordTakeInputs(), 2);
    EXPECT_NEAR(CapturedFrequency(0.5), PulseServer::kSineFrequency, 3.0) << "once the list shows it, it is recorded";
}

// A change made elsewhere: the program is told within a second, and sees it.
struct Change {
    const char* name;
    std::function<bool(LivingDesktop&)> make;  // true when the change was made
    std::function<void(LivingDesktop&)> check;  // what the library shows afterwards
};

TEST_P(LivingDesktop, AChangeElsewhereIsToldWithinASecondAndShows) {
    const Change changes[] = {
        {"a source added", [](LivingDesktop& test) { return test.AddTone("pelvaro_new", 660.0); },
         [](LivingDesktop& test) {
             EXPECT_EQ(BASS_RecordGetInputName(2), nullptr)
                 << "indices change only when the program takes the fresh list";
             ASSERT_EQ(BASS_RecordTakeInputs(), 3);
             EXPECT_GE(test.InputOf("pelvaro_new"), 0) << "the fresh list holds the new source";
         }},
        {"a level changed",
         [](LivingDesktop& test) {
             return test.Server().PactlOk(std::string("set-source-volume ") + PulseServer::kSineSource +
                                          " 30%");
         },
         [](LivingDesktop& test) {
             float level = -1.0f;
             ASSERT_NE(BASS_RecordGetInput(test.InputOf(PulseServer::kSineSource), &level), kInputError);
             EXPECT_NEAR(level, 0.3f, 0.001f);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        Told told;
        ASSERT_NE(BASS_RecordSetNotify(&Told::Notify, &told), 0);
        const std::uint32_t before = BASS_RecordGetChanges();
        EXPECT_NE(before, 0u);
        ASSERT_TRUE(change.make(*this));
        const auto made = Clock::now();
        ASSERT_TRUE(told.WaitBeyond(0, std::chrono::seconds(5))) << "the program must be told";
        {
            std::lock_guard lock(told.mutex);
            EXPECT_LT(Seconds(told.last - made), 1.0) << "told within a second";
        }
        EXPECT_NE(BASS_RecordGetChanges(), before);
        change.check(*this);
        ASSERT_NE(BASS_RecordSetNotify(nullptr, nullptr), 0);
    }
}

TEST_P(LivingDesktop, AfterTheServerRestartsTheListCapturesAndStreamsComeBack) {
    const auto image = MakeToneWav(660.0, 1.0);
    const BassHandle stream = BASS_StreamCreateFile(1, image.data(), 0, image.size(), 0);
    ASSERT_NE(stream, 0u);
    Told told;
    ASSERT_NE(BASS_RecordSetNotify(&Told::Notify, &told), 0);
    const int inputs = BASS_RecordTakeInputs();
    ASSERT_EQ(inputs, 2);
    const std::uint32_t connects = BASS_RecordGetConnects();
    EXPECT_GE(connects, 1u);

    KillServer();
    ASSERT_TRUE(WaitUntil([] { return BASS_RecordGetInput(0, nullptr) == kInputError; }));
    EXPECT_EQ(BASS_RecordTakeInputs(), inputs) << "while the server is away the last list stays";
    EXPECT_EQ(BASS_RecordGetConnects(), connects);
    ASSERT_TRUE(server_.Restart()) << "the private server did not come back:\n" << server_.Logs();
    // The library's delays between attempts grow while the server is away, up to 2 s.
    ASSERT_TRUE(WaitUntil([] { return BASS_RecordGetInput(0, nullptr) != kInputError; }))
        << "the library reconnects by itself";
    EXPECT_TRUE(told.WaitForConnectsBeyond(connects, std::chrono::seconds(15)))
        << "and tells the program once it has reconnected";
    EXPECT_GT(BASS_RecordGetConnects(), connects) << "the reconnect is counted";
    // It may have connected before the restarted server had set up every device.
    EXPECT_TRUE(WaitUntil([&] { return BASS_RecordTakeInputs() == inputs; }));
    EXPECT_NEAR(CapturedFrequency(0.5), PulseServer::kSineFrequency, 3.0) << "a new capture records";

    // The stream made before the loss plays on the new connection.
    const std::string wav = server_.Folder() + "/monitor.wav";
    auto recording = server_.RecordMonitor(wav);
    ASSERT_TRUE(recording);
    ASSERT_NE(BASS_ChannelPlay(stream, 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(stream) == kChannelStopped; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the monitor's last fragment
    ASSERT_TRUE(recording->Stop());
    const auto heard = ReadWavFile(wav);
    ASSERT_TRUE(heard);
    EXPECT_NEAR(SoundingFrequency(heard->data.data(), heard->Frames(), heard->channels, 0, heard->rate,
                                  heard->rate / 10, 5),
                660.0, 3.0);
    EXPECT_GT(Rms(heard->data.data(), heard->Frames(), heard->channels, 0), 0.05);
    EXPECT_NE(BASS_StreamFree(stream), 0);
}

// A record click right after the server came back must not wait for the background reconnect: the
// call connects at once. The background reconnect is held off here, so only the call can connect.
TEST_P(LivingDesktop, ACallRightAfterTheServerIsBackConnectsAtOnce) {
    ASSERT_EQ(BASS_RecordTakeInputs(), 2);
    const int sine = InputNamed(DescriptionOf(PulseServer::kSineSource));
    ASSERT_NE(BASS_RecordSetInput(sine, kInputOn, -1.0f), 0);
    const std::uint32_t connects = BASS_RecordGetConnects();
    audio::SetReconnectDelayForTesting(std::chrono::minutes(10));
    struct Restore {
        ~Restore() { audio::SetReconnectDelayForTesting(std::chrono::milliseconds(0)); }
    } restore;

    KillServer();
    ASSERT_TRUE(WaitUntil([] { return BASS_RecordGetInput(0, nullptr) == kInputError; }));
    ASSERT_TRUE(server_.Restart()) << "the private server did not come back:\n" << server_.Logs();
    ASSERT_EQ(BASS_RecordGetConnects(), connects) << "no background reconnect came";

    CaptureLog log;
    const auto before = Clock::now();
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    const auto took = Clock::now() - before;
    ASSERT_NE(handle, 0u) << "the record start connects at once and starts";
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << "within the one bound of a call";
    EXPECT_GT(BASS_RecordGetConnects(), connects);
    ASSERT_TRUE(log.WaitForBlocks(25));
    EXPECT_NE(BASS_ChannelStop(handle), 0);
    {
        std::lock_guard lock(log.mutex);
        // The first 0.1 s is left out: there the server's resampler settles.
        ASSERT_GT(log.samples.size(), 2u * 9600u);
        EXPECT_NEAR(SoundingFrequency(log.samples.data() + 9600 * 2, log.samples.size() / 2 - 9600, 2, 0, 96000.0,
                                      9600, 3),
                    PulseServer::kSineFrequency, 3.0);
    }
    EXPECT_EQ(BASS_RecordGetChosen(), sine) << "the choice stayed";
}

TEST_P(LivingDesktop, AfterARestartTheChosenInputIsOnAgainOnceItsDeviceIsBack) {
    ASSERT_TRUE(AddTone("pelvaro_usb", 880.0));
    ASSERT_TRUE(TakeUntilListed("pelvaro_usb"));
    const std::string usb = DescriptionOf("pelvaro_usb");
    ASSERT_NE(BASS_RecordSetInput(InputNamed(usb), kInputOn, -1.0f), 0);
    const std::uint32_t connects = BASS_RecordGetConnects();

    // The server comes back without the device at first, as a desktop's server does while it
    // still sets its devices up: the default stands in.
    KillServer();
    ASSERT_TRUE(WaitUntil([] { return BASS_RecordGetInput(0, nullptr) == kInputError; }));
    ASSERT_TRUE(server_.Restart()) << "the private server did not come back:\n" << server_.Logs();
    ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetConnects() > connects; }));
    ASSERT_TRUE(WaitUntil([] { return BASS_RecordTakeInputs() == 2; }));
    const int sine = InputNamed(DescriptionOf(PulseServer::kSineSource));
    // The server's default is told a moment after its sources; the program takes the list again
    // when it is.
    EXPECT_TRUE(WaitUntil([&] {
        BASS_RecordTakeInputs();
        return (BASS_RecordGetInput(sine, nullptr) & kInputOff) == 0;
    })) << "the default stands in\n" << Situation();
    EXPECT_NEAR(CapturedFrequency(0.5), PulseServer::kSineFrequency, 3.0);

    ASSERT_TRUE(AddTone("pelvaro_usb", 660.0));
    ASSERT_TRUE(TakeUntilListed("pelvaro_usb"));
    EXPECT_EQ(BASS_RecordGetInput(InputNamed(usb), nullptr) & kInputOff, 0u)
        << "the input chosen before the restart is on again";
    EXPECT_EQ(BASS_RecordGetInput(InputNamed(DescriptionOf(PulseServer::kSineSource)), nullptr) & kInputOff,
              kInputOff);
    EXPECT_NEAR(CapturedFrequency(0.5), 660.0, 5.0);
}

// A record start right after the server restarted, before the chosen device is set up again and
// before the program has taken the new list, so that it still shows the choice: the start waits for
// the choice within its time, then fails, rather than record the default unseen. The program then
// takes the list, which shows the default standing in, and a start records that.
TEST_P(LivingDesktop, AStartRightAfterARestartRecordsNoInputTheProgramDoesNotShow) {
    struct Restore {
        ~Restore() { audio::SetReconnectDelayForTesting(std::chrono::milliseconds(0)); }
    } restore;
    for (const bool startConnects : {true, false}) {
        SCOPED_TRACE(startConnects ? "the start connects at once" : "the library has reconnected by itself");
        ASSERT_TRUE(AddTone("pelvaro_usb", 880.0));
        ASSERT_TRUE(TakeUntilListed("pelvaro_usb"));
        ASSERT_NE(BASS_RecordSetInput(InputOf("pelvaro_usb"), kInputOn, -1.0f), 0);
        const std::uint32_t connects = BASS_RecordGetConnects();
        if (startConnects) audio::SetReconnectDelayForTesting(std::chrono::minutes(10));

        KillServer();
        ASSERT_TRUE(WaitUntil([] { return BASS_RecordGetInput(0, nullptr) == kInputError; }));
        ASSERT_TRUE(server_.Restart()) << "the private server did not come back:\n" << server_.Logs();
        if (!startConnects) {
            ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetConnects() > connects; }));
        }
        CaptureLog log;
        const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
        StoppedAtExit stop(handle);
        EXPECT_EQ(handle, 0u) << "recorded an input the program does not show\n" << Situation();
        EXPECT_GT(BASS_RecordGetConnects(), connects);
        audio::SetReconnectDelayForTesting(std::chrono::milliseconds(0));

        const int sine = InputOf(PulseServer::kSineSource);
        ASSERT_TRUE(WaitUntil([&] {
            BASS_RecordTakeInputs();
            return (BASS_RecordGetInput(sine, nullptr) & kInputOff) == 0;
        })) << "the default stands in\n" << Situation();
        EXPECT_NEAR(CapturedFrequency(0.5), PulseServer::kSineFrequency, 3.0);
    }
}

// A server that takes the connection and then answers nothing more: the attempt is given up within
// its bound and the next one connects, rather than the library waiting on it for good.
TEST_P(LivingDesktop, AConnectionWhoseListNeverComesIsGivenUpAndTriedAgain) {
    FreeLibrary();
    StallingProxy proxy(server_.Socket());
    ASSERT_TRUE(proxy.Listening());
    struct Restore {
        std::string address = std::getenv("PULSE_SERVER");
        ~Restore() { setenv("PULSE_SERVER", address.c_str(), 1); }
    } restore;
    setenv("PULSE_SERVER", proxy.Address().c_str(), 1);
    ASSERT_NE(BASS_RecordInit(kDefaultDevice), 0) << "the library connects through the proxy";
    ASSERT_EQ(proxy.Accepted(), 1);
    const std::uint32_t connects = BASS_RecordGetConnects();

    proxy.StallNext();
    proxy.DropAll();
    ASSERT_TRUE(WaitUntil([] { return BASS_RecordGetInput(0, nullptr) == kInputError; }));
    ASSERT_TRUE(WaitUntil([&] { return proxy.Stalled() == 1; })) << "the reconnect came, and was stalled";
    EXPECT_TRUE(WaitUntil([&] { return BASS_RecordGetConnects() > connects; }))
        << "the stalled attempt was given up and the next one connected";
    EXPECT_GE(proxy.Accepted(), 3);
    EXPECT_EQ(BASS_RecordTakeInputs(), 2);
}

TEST_P(LivingDesktop, AStoppedServerHoldsNoCallLongAndWorksAgainAfterItContinues) {
    const auto image = MakeToneWav(660.0, 0.5);
    const BassHandle stream = BASS_StreamCreateFile(1, image.data(), 0, image.size(), 0);
    ASSERT_NE(stream, 0u);
    const int sine = InputNamed(DescriptionOf(PulseServer::kSineSource));
    ASSERT_TRUE(server_.Pause());

    struct Call {
        const char* name;
        std::function<void()> make;
    };
    CaptureLog log;
    const Call calls[] = {
        {"BASS_RecordGetInput", [&] { BASS_RecordGetInput(sine, nullptr); }},
        {"BASS_RecordSetInput", [&] { BASS_RecordSetInput(sine, kInputOn, 0.5f); }},
        {"BASS_RecordStart",
         [&] {
             if (const BassHandle h = BASS_RecordStart(96000, 2, 0, &LogBlock, &log)) BASS_ChannelStop(h);
         }},
        {"BASS_StreamCreateFile",
         [&] {
             if (const BassHandle h = BASS_StreamCreateFile(1, image.data(), 0, image.size(), 0)) {
                 BASS_StreamFree(h);
             }
         }},
        {"BASS_ChannelPlay", [&] { BASS_ChannelPlay(stream, 1); }},
        {"BASS_ChannelStop", [&] { BASS_ChannelStop(stream); }},
        {"BASS_RecordTakeInputs", [&] { BASS_RecordTakeInputs(); }},
    };
    for (const Call& call : calls) {
        const auto start = Clock::now();
        call.make();
        EXPECT_LT(Seconds(Clock::now() - start), 2.5) << call.name << " must not wait for long";
    }

    ASSERT_TRUE(server_.Resume());
    ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetInput(sine, nullptr) != kInputError; },
                          std::chrono::seconds(8)));
    ASSERT_TRUE(WaitUntil([] { return BASS_RecordTakeInputs() == 2; }));
    ASSERT_NE(BASS_RecordSetInput(InputNamed(DescriptionOf(PulseServer::kSineSource)), kInputOn, 1.0f), 0);
    EXPECT_NEAR(CapturedFrequency(0.5), PulseServer::kSineFrequency, 3.0);
    EXPECT_NE(BASS_ChannelPlay(stream, 1), 0);
    EXPECT_NE(BASS_StreamFree(stream), 0);
}

// A stream the library gave up on while the stopped server had not yet made it is made once the
// server continues: the library must then take it off the server, or the microphone (or the sound
// card) stays in use by nobody. Each case starts a stream while the server is stopped (the call
// fails), continues the server, and once the same kind of stream has started and stopped again (so
// the server has answered everything the library sent before), waits until the server lists no
// stream of the program.
TEST_P(LivingDesktop, AStreamGivenUpWhileTheServerIsStoppedIsNotLeftOnItAfterItContinues) {
    const auto image = MakeToneWav(660.0, 0.5);
    struct Case {
        const char* name;
        const char* list;  // what pactl lists the streams under
        std::function<BassBool()> start;  // starts and ends one stream; answers whether it started
    };
    CaptureLog log;
    const Case cases[] = {
        {"a capture", "source-outputs",
         [&]() -> BassBool {
             const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
             return handle != 0 && BASS_ChannelStop(handle) != 0;
         }},
        {"a playback", "sink-inputs",
         [&]() -> BassBool {
             const BassHandle handle = BASS_StreamCreateFile(1, image.data(), 0, image.size(), 0);
             if (handle == 0) return 0;
             const bool played = BASS_ChannelPlay(handle, 1) != 0;
             return BASS_StreamFree(handle) != 0 && played;
         }},
    };
    // The entries of `list` that belong to the program.
    const auto programStreams = [&](const char* list) {
        const std::string text = server_.Pactl(std::string("list ") + list);
        std::size_t count = 0;
        for (std::size_t at = text.find("application.name = \"Pelvaro\""); at != std::string::npos;
             at = text.find("application.name = \"Pelvaro\"", at + 1)) {
            ++count;
        }
        return count;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_.Pause());
        EXPECT_EQ(c.start(), 0) << "the stopped server cannot make the stream in time";
        ASSERT_TRUE(server_.Resume());
        ASSERT_TRUE(WaitUntil([&] { return c.start() != 0; })) << "the server answers again";
        EXPECT_TRUE(WaitUntil([&] { return programStreams(c.list) == 0; }))
            << "the program's streams left on the server:\n"
            << server_.Pactl(std::string("list ") + c.list);
    }
}

// Each way a capture ends, and the reason it gives, while held and after it is released. The server
// going away comes last.
struct Ending {
    const char* name;
    std::uint32_t reason;
    std::function<void(LivingDesktop&, const std::string& source, BassHandle)> end;  // null: the
                                                                                  // callback ends it
};

TEST_P(LivingDesktop, ACaptureTellsWhyItEnded) {
    const Ending endings[] = {
        {"stopped", kEndStopped,
         [](LivingDesktop&, const std::string&, BassHandle handle) { EXPECT_NE(BASS_ChannelStop(handle), 0); }},
        {"callback answered zero", kEndCallback, nullptr},
        {"input vanished", kEndInputGone,
         [](LivingDesktop& test, const std::string& source, BassHandle) {
             EXPECT_TRUE(test.RemoveSource(source));
         }},
        {"server went away", kEndServerGone,
         [](LivingDesktop& test, const std::string&, BassHandle) { test.KillServer(); }},
    };
    Told told;
    ASSERT_NE(BASS_RecordSetNotify(&Told::Notify, &told), 0);
    int round = 0;
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        // Each source with a tone of its own, so each has a description of its own.
        const std::string source = "pelvaro_ending" + std::to_string(++round);
        ASSERT_TRUE(AddTone(source, 500.0 + 100.0 * round));
        ASSERT_TRUE(TakeUntilListed(source));
        ASSERT_NE(BASS_RecordSetInput(InputOf(source), kInputOn, -1.0f), 0);

        CaptureLog log;
        if (!ending.end) log.answerZeroAt = 10;
        const int seen = told.Count();
        const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
        ASSERT_NE(handle, 0u);
        ASSERT_TRUE(log.WaitForBlocks(3));
        const bool loss = ending.reason == kEndInputGone || ending.reason == kEndServerGone;
        const auto lost = Clock::now();
        if (ending.end) {
            EXPECT_EQ(BASS_RecordGetEndReason(handle), kEndRunning);
            ending.end(*this, source, handle);
        }
        ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(handle) == kChannelStopped; }));
        if (loss) {
            // The loss itself ends nothing at once: the capture waits for its input first. Seen
            // from before the loss, so a slow removal on a busy machine cannot make this fail.
            EXPECT_GE(Clock::now() - lost, kShortResumeWait) << "the capture waited for its input";
        }
        EXPECT_EQ(BASS_RecordGetEndReason(handle), ending.reason);
        if (ending.reason != kEndStopped) {
            EXPECT_TRUE(told.WaitBeyond(seen, std::chrono::seconds(2)))
                << "a capture that ended by itself is told";
        }
        BASS_ChannelStop(handle);
        EXPECT_EQ(BASS_RecordGetEndReason(handle), ending.reason) << "the reason outlives the handle";
    }
    EXPECT_EQ(BASS_RecordGetEndReason(0), kEndRunning);
}

INSTANTIATE_TEST_SUITE_P(Servers, LivingDesktop, ServerKinds(), ServerKindName);

}  // namespace
}  // namespace pelvaro::test
