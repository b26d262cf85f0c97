// The window with the real audio library on a private sound server: the inputs it lists, and a
// recording that is saved and played.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QSlider>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <sndfile.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "TestHooks.h"
#include "Bass.h"
#include "Messages.h"
#include "PulseServer.h"
#include "ServerKinds.h"
#include "Tone.h"
#include "Unit1.h"

using pelvaro::test::PulseServer;
using pelvaro::test::ServerKind;
using pelvaro::test::ServerKindName;
using pelvaro::test::ServerKinds;

namespace {

// The descriptions of the server's sources, in its order, and the default source's description.
struct ServerSources {
    std::vector<std::string> descriptions;
    std::string defaultDescription;
    int defaultVolumePercent = -1;
};

ServerSources ReadSources(const PulseServer& server) {
    ServerSources sources;
    const std::string defaultName = server.Pactl("get-default-source");
    std::istringstream listing(server.Pactl("list sources"));
    std::string line, name;
    const std::regex nameLine(R"(^\s*Name: (.*)$)"), descriptionLine(R"(^\s*Description: (.*)$)"),
        volumeLine(R"(^\s*Volume: .*?(\d+)%.*$)");
    std::smatch m;
    while (std::getline(listing, line)) {
        if (std::regex_match(line, m, nameLine)) name = m[1];
        if (std::regex_match(line, m, descriptionLine)) {
            sources.descriptions.push_back(m[1]);
            if (defaultName.rfind(name, 0) == 0 && !name.empty()) sources.defaultDescription = m[1];
        }
        if (std::regex_match(line, m, volumeLine) && defaultName.rfind(name, 0) == 0 && !name.empty() &&
            sources.defaultVolumePercent < 0)
            sources.defaultVolumePercent = std::stoi(m[1]);
    }
    return sources;
}

// The volume of source `name` in percent, its loudest channel as the server reports it; -1 when
// pactl cannot say.
int SourceVolumePercent(const PulseServer& server, const std::string& name) {
    const std::string answer = server.Pactl("get-source-volume " + name);
    const std::regex percent(R"((\d+)%)");
    int loudest = -1;
    for (auto it = std::sregex_iterator(answer.begin(), answer.end(), percent); it != std::sregex_iterator(); ++it)
        loudest = std::max(loudest, std::stoi((*it)[1]));
    return loudest;
}

// The place of source `name` in the server's order, which is the window's list here: the private
// server's sources have no ports. -1 when it is not listed.
int SourceIndex(const PulseServer& server, const std::string& name) {
    std::istringstream listing(server.Pactl("list short sources"));
    std::string line;
    for (int index = 0; std::getline(listing, line); ++index) {
        std::istringstream fields(line);
        std::string number, source;
        fields >> number >> source;
        if (source == name) return index;
    }
    return -1;
}

// Keeps the event loop running for `ms` milliseconds, as the program does while it records.
void RunFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

class WindowOnServer : public ::testing::TestWithParam<ServerKind> {
protected:
    WindowOnServer() : server_(GetParam()) {}

    void SetUp() override {
        PELVARO_NEED_SERVER(server_.Kind());
        // A cache folder of each test's own: a window destroyed without a close leaves its take there.
        ASSERT_TRUE(cache_.isValid());
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache_.path()));
        // A server that goes for good ends the capture a second later, not after the library's wait.
        pelvaro::audio::SetResumeWaitForTesting(std::chrono::seconds(1));
        ASSERT_TRUE(server_.Start()) << "the private server did not come up:\n" << server_.Logs();
        ASSERT_TRUE(server_.PactlOk("set-source-volume pelvaro_sine 62%"));
        app::SetMessageSink([this](QWidget*, app::MessageKind, const QString& text) {
            messages_.push_back(text.toStdString());
        });
    }
    void TearDown() override {
        form_.reset();
        app::SetMessageSink({});
        app::SetSaveChooser({});
    }

    // Plays the take with "Abspielen" for `ms` while the null sink's monitor is recorded into
    // `monitorPath`, and answers the left channel from the first loud frame on: the monitor also holds
    // silence before. Empty when the monitor could not be recorded.
    std::vector<std::int16_t> PlayAndHear(const std::string& monitorPath, int ms) {
        auto monitor = server_.RecordMonitor(monitorPath);
        if (monitor == nullptr) {
            ADD_FAILURE() << "the monitor could not be recorded";
            return {};
        }
        form_->Abspielen1->trigger();
        RunFor(ms);
        EXPECT_TRUE(monitor->Stop());
        const auto heard = pelvaro::test::ReadWavFile(monitorPath);
        if (!heard) {
            ADD_FAILURE() << "the monitor's recording cannot be read";
            return {};
        }
        std::vector<std::int16_t> loud;
        for (std::size_t f = 0; f + 1 < heard->Frames(); ++f) {
            const std::int16_t left = heard->data[f * heard->channels];
            if (std::abs(left) > 1000 || !loud.empty()) loud.push_back(left);
        }
        heardRate_ = heard->rate;
        return loud;
    }

    PulseServer server_;
    unsigned heardRate_ = 0;  // the frame rate of the monitor heard last
    std::unique_ptr<TForm1> form_;
    std::vector<std::string> messages_;
    QTemporaryDir cache_;
};

TEST_P(WindowOnServer, ListsTheServersSourcesWithTheDefaultSelectedAndItsLevel) {
    form_ = std::make_unique<TForm1>();
    ASSERT_FALSE(form_->StartupFailed()) << (messages_.empty() ? "" : messages_[0]);
    const ServerSources sources = ReadSources(server_);
    ASSERT_FALSE(sources.descriptions.empty());
    std::vector<std::string> listed;
    for (int i = 0; i < form_->ComboBox1->count(); ++i) listed.push_back(form_->ComboBox1->itemText(i).toStdString());
    EXPECT_EQ(listed, sources.descriptions);
    EXPECT_EQ(form_->ComboBox1->currentText().toStdString(), sources.defaultDescription);
    EXPECT_EQ(sources.defaultVolumePercent, 62);
    EXPECT_EQ(form_->TrackBar1->value(), 62);
    EXPECT_EQ(form_->Label2->text(), QStringLiteral("62 %"));
    EXPECT_TRUE(messages_.empty());
}

// A source boosted above 100 % elsewhere shows 100 % and keeps its boost, both when the program starts
// with it and when the user picks it, until the user moves the slider; that one move sets the level.
TEST_P(WindowOnServer, BoostAboveFullStaysUntilTheUserMovesTheSlider) {
    ASSERT_TRUE(server_.PactlOk(std::string("set-source-volume ") + PulseServer::kSineSource + " 150%"));
    ASSERT_TRUE(server_.PactlOk(std::string("set-source-volume ") + PulseServer::kNullMonitor + " 40%"));
    form_ = std::make_unique<TForm1>();
    ASSERT_FALSE(form_->StartupFailed()) << (messages_.empty() ? "" : messages_[0]);
    const int sine = SourceIndex(server_, PulseServer::kSineSource);
    const int monitor = SourceIndex(server_, PulseServer::kNullMonitor);
    ASSERT_GE(sine, 0);
    ASSERT_GE(monitor, 0);
    ASSERT_EQ(form_->ComboBox1->currentIndex(), sine) << "the default source is on at start";
    EXPECT_EQ(form_->TrackBar1->value(), 100);
    EXPECT_EQ(form_->Label2->text(), QStringLiteral("100 %"));
    EXPECT_EQ(SourceVolumePercent(server_, PulseServer::kSineSource), 150) << "start-up keeps the boost";

    // The user picks the monitor (at 40 %) and then the boosted source again: the slider moves back
    // to 100 %, and that move is not the user's.
    for (const int index : {monitor, sine}) {
        form_->ComboBox1->setCurrentIndex(index);
        emit form_->ComboBox1->activated(index);
    }
    EXPECT_EQ(form_->ComboBox1->currentIndex(), sine);
    EXPECT_EQ(form_->TrackBar1->value(), 100);
    EXPECT_EQ(form_->Label2->text(), QStringLiteral("100 %"));
    EXPECT_EQ(SourceVolumePercent(server_, PulseServer::kSineSource), 150) << "the pick keeps the boost";

    // One move of the slider, as a key press makes it, sets the chosen level.
    form_->TrackBar1->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_EQ(form_->TrackBar1->value(), 90);
    EXPECT_TRUE(pelvaro::test::WaitUntil([&] { return SourceVolumePercent(server_, PulseServer::kSineSource) == 90; }))
        << "the server reports " << SourceVolumePercent(server_, PulseServer::kSineSource) << " %";
    EXPECT_TRUE(messages_.empty());
}

TEST_P(WindowOnServer, RecordsTwoSecondsOfTheToneSavesAndPlaysThem) {
    form_ = std::make_unique<TForm1>();
    ASSERT_FALSE(form_->StartupFailed());
    QElapsedTimer recording;
    form_->A1->trigger();
    recording.start();
    ASSERT_EQ(form_->A1->text(), QStringLiteral("Stopp"));
    RunFor(2000);
    form_->A1->trigger();
    const double seconds = recording.elapsed() / 1000.0;
    ASSERT_EQ(form_->A1->text(), QStringLiteral("Aufnahme"));
    ASSERT_TRUE(form_->Abspielen1->isEnabled());
    ASSERT_TRUE(messages_.empty()) << messages_[0];

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ton.wav"));
    app::SetSaveChooser([&](QFileDialog&) { return path; });
    form_->Speichern1->trigger();
    ASSERT_TRUE(messages_.empty()) << messages_[0];

    // An independent reader agrees on the format and the length.
    SF_INFO info{};
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 96000);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The tone source runs in real time; the stream's start and end cost a little either side.
    const double recorded = static_cast<double>(info.frames) / 96000.0;
    EXPECT_GE(recorded, seconds - 0.75);
    EXPECT_LE(recorded, seconds + 0.5);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames) * 2);
    EXPECT_EQ(sf_readf_short(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    // Skip the first quarter second, where the stream may still settle.
    const std::size_t skip = 24000;
    ASSERT_GT(samples.size() / 2, skip + 48000);
    for (unsigned channel : {0u, 1u}) {
        EXPECT_NEAR(pelvaro::test::DominantFrequency(samples.data() + skip * 2, samples.size() / 2 - skip, 2,
                                                     channel, 96000.0),
                    440.0, 5.0);
    }

    // Played back, the tone comes out of the null sink.
    const std::vector<std::int16_t> loud = PlayAndHear(dir.filePath(QStringLiteral("monitor.wav")).toStdString(), 2500);
    ASSERT_GT(loud.size(), static_cast<std::size_t>(heardRate_ / 2)) << "at least half a second of tone";
    EXPECT_NEAR(pelvaro::test::DominantFrequency(loud.data(), heardRate_, 1, 0, heardRate_), 440.0, 5.0);
}

TEST_P(WindowOnServer, ServerKilledDuringRecordingEndsItByItselfKeepingWhatArrived) {
    form_ = std::make_unique<TForm1>();
    ASSERT_FALSE(form_->StartupFailed());
    form_->A1->trigger();
    RunFor(1000);
    server_.Kill();
    // The window finishes the recording by itself and says why, without the record command.
    QElapsedTimer waited;
    waited.start();
    while (messages_.empty() && waited.elapsed() < 10000) RunFor(20);
    EXPECT_EQ(messages_,
              std::vector<std::string>{"Die Aufnahme wurde beendet: Die Verbindung zum Sound-Server ist abgebrochen."});
    EXPECT_EQ(form_->A1->text(), QStringLiteral("Aufnahme"));
    EXPECT_TRUE(form_->Speichern1->isEnabled());
    EXPECT_FALSE(form_->Abspielen1->isEnabled()) << "without a server nothing can play";
    const std::uint64_t arrived = form_->Image()->Size();
    EXPECT_GT(arrived, 44u + 384000u / 2);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rest.wav"));
    app::SetSaveChooser([&](QFileDialog&) { return path; });
    messages_.clear();
    form_->Speichern1->trigger();
    EXPECT_TRUE(messages_.empty());
    const auto samples = pelvaro::test::ReadWavFile(QFile::encodeName(path).toStdString());
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(samples->Frames(), (arrived - 44) / 4);

    // The server is back: the take becomes playable, and plays, without another recording.
    ASSERT_TRUE(server_.Restart()) << server_.Logs();
    QElapsedTimer back;
    back.start();
    while (!form_->Abspielen1->isEnabled() && back.elapsed() < 15000) RunFor(20);
    ASSERT_TRUE(form_->Abspielen1->isEnabled()) << "the take stays unplayable after the server is back";
    EXPECT_TRUE(form_->ComboBox1->isEnabled());
    EXPECT_TRUE(form_->Speichern1->isEnabled());
    const std::vector<std::int16_t> loud = PlayAndHear(dir.filePath(QStringLiteral("monitor.wav")).toStdString(), 1500);
    ASSERT_GT(loud.size(), static_cast<std::size_t>(heardRate_ / 4)) << "the tone is heard";
    EXPECT_NEAR(pelvaro::test::DominantFrequency(loud.data(), loud.size(), 1, 0, heardRate_), 440.0, 5.0);
    EXPECT_TRUE(messages_.empty());
}

// Closing the window while it records or plays, many times over: the sanitizer build catches a late
// callback or a late read of the freed image.
TEST_P(WindowOnServer, ClosingDuringRecordingAndPlaybackRepeatedly) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        auto* form = new TForm1;
        ASSERT_FALSE(form->StartupFailed());
        form->show();
        form->A1->trigger();
        RunFor(30 + round % 4 * 10);
        if (round % 2 == 1) {
            form->A1->trigger();
            form->Abspielen1->trigger();
            RunFor(30);
        }
        QPointer<TForm1> watch(form);
        form->close();  // frees the window
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(watch.isNull()) << "closing frees the window";
    }
    EXPECT_TRUE(messages_.empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, WindowOnServer, ServerKinds(), ServerKindName);

}  // namespace
