// A new take and the take before it: the take before stays whole until the new take's capture runs,
// so a start that fails costs it nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Recorder.h"
#include "TakeFileBacking.h"
#include "ScriptedBass.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kLimit = 1u << 20;

// A folder of the test's own, removed with everything in it.
class Folder {
public:
    Folder() {
        char name[] = "/tmp/pelvaro-newtake-XXXXXX";
        path_ = mkdtemp(name) != nullptr ? name : "";
    }
    ~Folder() {
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    const std::string& Path() const { return path_; }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
        return names;
    }

private:
    std::string path_;
};

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes ImageBytes(const recorder::WaveImage& image) { return Bytes(image.Data(), image.Data() + image.Size()); }

// A take file as a program leaves it that ended without discarding its take.
void LeaveTakeFile(const std::string& folder) {
    recorder::WaveImage left(kLimit, "", folder);
    recorder::WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    ASSERT_TRUE(left.BeginImage(header));
    ASSERT_TRUE(left.FileBacked());
    Bytes frames(2000);
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<std::uint8_t>(i * 13);
    ASSERT_TRUE(left.Write(frames.data(), frames.size()));
    left.FinishImage();
}

// How the take before came to be.
struct Before {
    const char* name;
    bool inFile;  // a take folder: the take lives in its take file
    bool givenBack;  // found again at the start rather than recorded
};

void PrintTo(const Before& b, std::ostream* os) { *os << b.name; }

class NewTakeTest : public ::testing::TestWithParam<Before> {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        scripted::Script script;
        script.inputs = {{"Mikrofon", true, 0.5f}};
        scripted::Reset(script);
        ASSERT_NE(BASS_RecordInit(kDefaultDevice), 0);
        const std::string takes = GetParam().inFile ? folder_.Path() : "";
        first_ = std::make_unique<recorder::WaveImage>(kLimit, "", takes);
        second_ = std::make_unique<recorder::WaveImage>(kLimit, "", takes);
        rec_ = std::make_unique<recorder::Recorder>(*first_, *second_);
    }

    // The take before, finished: given back from its file, or recorded with a gap in it.
    void MakeTakeBefore() {
        if (GetParam().givenBack) {
            LeaveTakeFile(folder_.Path());
            ASSERT_TRUE(rec_->TakeOverLeftTake().has_value());
            return;
        }
        ASSERT_EQ(rec_->StartRecording(0), recorder::StartOutcome::Started);
        const Bytes block(4000, 0x5C);
        ASSERT_TRUE(scripted::Deliver(block.data(), static_cast<std::uint32_t>(block.size())));
        scripted::AddGap(100, 200);
        ASSERT_EQ(rec_->StopRecording(), recorder::StopOutcome::Playable);
    }

    Folder folder_;
    std::unique_ptr<recorder::WaveImage> first_;
    std::unique_ptr<recorder::WaveImage> second_;
    std::unique_ptr<recorder::Recorder> rec_;
};

TEST_P(NewTakeTest, AStartThatFailsLeavesTheTakeBeforeAsItWas) {
    MakeTakeBefore();
    const recorder::WaveImage& before = rec_->Image();
    const Bytes bytes = ImageBytes(before);
    ASSERT_GT(bytes.size(), recorder::kHeaderBytes);
    const std::vector<BassGap> gaps = rec_->Gaps();
    EXPECT_EQ(gaps.size(), GetParam().givenBack ? 0u : 1u);
    const BassHandle stream = recorder::PlayChannel;
    const std::vector<std::string> files = GetParam().inFile ? folder_.Files() : std::vector<std::string>{};
    EXPECT_EQ(files.size(), GetParam().inFile ? 1u : 0u);

    scripted::Current().recordHandle = 0;
    EXPECT_EQ(rec_->StartRecording(0), recorder::StartOutcome::Failed);

    // Everything of the take before is there: its commands, its stream, its bytes, its report, its file.
    EXPECT_EQ(&rec_->Image(), &before);
    EXPECT_TRUE(rec_->Commands().playEnabled);
    EXPECT_TRUE(rec_->Commands().saveEnabled);
    EXPECT_FALSE(rec_->Commands().recording);
    EXPECT_TRUE(scripted::StreamAlive());
    EXPECT_EQ(recorder::PlayChannel, stream);
    EXPECT_FALSE(scripted::StreamMemoryChangedWhileAlive());
    EXPECT_EQ(ImageBytes(before), bytes);
    EXPECT_EQ(rec_->Gaps().size(), gaps.size());
    if (GetParam().inFile) {
        EXPECT_EQ(folder_.Files(), files) << "the failed take's file goes, the one before stays";
        // The image lies in the file past its head; past the image the file may still hold room
        // reserved ahead, until its cut reaches the disk.
        Bytes file = ReadAll(folder_.Path() + "/" + files[0]);
        ASSERT_GE(file.size(), recorder::ImageAt() + bytes.size());
        file.erase(file.begin(), file.begin() + static_cast<long>(recorder::ImageAt()));
        file.resize(bytes.size());
        EXPECT_EQ(file, bytes);
    }
    const std::string saved = folder_.Path() + "-saved.wav";
    ASSERT_TRUE(rec_->Save(saved).ok);
    EXPECT_EQ(ReadAll(saved), bytes);
    std::filesystem::remove(saved);
    rec_->Play();
    EXPECT_EQ(scripted::CallsOf("BASS_ChannelPlay").back(), "BASS_ChannelPlay(" + std::to_string(stream) + ", 1)");

    // A start that runs: the take before goes only now, its stream before its bytes, its file with them.
    scripted::Current().recordHandle = 300;
    scripted::ForgetCalls();
    ASSERT_EQ(rec_->StartRecording(0), recorder::StartOutcome::Started);
    EXPECT_TRUE(scripted::CallsInOrder({"BASS_RecordStart(96000, 2, 0, callback, null)",
                                        "BASS_StreamFree(" + std::to_string(stream) + ")"}));
    EXPECT_FALSE(scripted::StreamAlive());
    EXPECT_FALSE(scripted::StreamMemoryChangedWhileAlive());
    EXPECT_NE(&rec_->Image(), &before);
    EXPECT_FALSE(before.HasData());
    EXPECT_EQ(rec_->Image().Size(), recorder::kHeaderBytes);
    EXPECT_TRUE(rec_->Gaps().empty());
    if (GetParam().inFile) {
        const std::vector<std::string> now = folder_.Files();
        ASSERT_EQ(now.size(), 1u) << "only the new take's file";
        EXPECT_NE(now[0], files[0]);
        EXPECT_EQ(now[0], rec_->Image().TakeFileName());
    }
    const Bytes block(400, 0x11);
    ASSERT_TRUE(scripted::Deliver(block.data(), 400));
    ASSERT_EQ(rec_->StopRecording(), recorder::StopOutcome::Playable);
    EXPECT_EQ(scripted::LastStreamImage(), ImageBytes(rec_->Image()));
    EXPECT_EQ(rec_->Image().Size(), recorder::kHeaderBytes + 400);

    // The images take turns: the next start begins in the first one again, and a failure there
    // leaves this take too.
    scripted::Current().recordHandle = 0;
    EXPECT_EQ(rec_->StartRecording(0), recorder::StartOutcome::Failed);
    EXPECT_EQ(rec_->Image().Size(), recorder::kHeaderBytes + 400);
    EXPECT_FALSE(before.HasData());
    EXPECT_TRUE(rec_->Commands().saveEnabled);
}

INSTANTIATE_TEST_SUITE_P(TakesBefore, NewTakeTest,
                         ::testing::Values(Before{"GivenBack", true, true}, Before{"InMemory", false, false},
                                           Before{"InItsFile", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A take whose stream could not be made at its stop keeps waiting for the output across a failed
// start, and gets its stream once the output is back.
TEST(NewTake, AFailedStartKeepsTheMissingStreamOfTheTakeBefore) {
    scripted::Script script;
    script.inputs = {{"Mikrofon", true, 0.5f}};
    script.streamHandle = 0;
    scripted::Reset(script);
    ASSERT_NE(BASS_RecordInit(kDefaultDevice), 0);
    recorder::WaveImage first(kLimit);
    recorder::WaveImage second(kLimit);
    recorder::Recorder rec(first, second);
    ASSERT_EQ(rec.StartRecording(0), recorder::StartOutcome::Started);
    const Bytes block(40, 0x11);
    ASSERT_TRUE(scripted::Deliver(block.data(), 40));
    ASSERT_EQ(rec.StopRecording(), recorder::StopOutcome::NotPlayable);
    scripted::Current().recordHandle = 0;
    ASSERT_EQ(rec.StartRecording(0), recorder::StartOutcome::Failed);

    scripted::Current().streamHandle = 200;
    scripted::RaiseChange();
    EXPECT_TRUE(rec.RetryPlayback());
    EXPECT_EQ(scripted::LastStreamImage(), ImageBytes(rec.Image()));
    EXPECT_EQ(rec.Image().Size(), recorder::kHeaderBytes + 40);
    EXPECT_TRUE(rec.Commands().playEnabled);
}

}  // namespace
