// Takes past 4 GiB: the RF64 header of a save, the take file's head in each of its states as readers
// see them, and the start-up giving back any well-formed WAV or RF64 take file.
#include "TakeFile.h"
#include "TakeFileBacking.h"
#include "WaveImage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads four bytes at p in host byte order through memcpy, so p needs no alignment; the test
// compares against values it wrote the same way.
std::uint32_t U32(const std::uint8_t* p)
{
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

void Append(Bytes& bytes, const void* from, std::size_t length)
{
    // An empty `before` or `between` may hand over a null data(), and memcpy must not get a null
    // pointer even for zero bytes, so zero length returns first.
    if (length == 0) {
        return;
    }
    const std::size_t at = bytes.size();
    bytes.resize(at + length);
    std::memcpy(bytes.data() + at, from, length);
}

void Put32(Bytes& bytes, std::uint32_t value)
{
    Append(bytes, &value, sizeof value);
}

// Copies exactly four characters and no terminator, as a RIFF chunk id has.
void PutId(Bytes& bytes, const char* id)
{
    Append(bytes, id, 4);
}

// Always four bytes, even where one of them is zero, so a wrong id shows whole in a failure.
std::string Id(const char* at)
{
    return std::string(at, 4);
}

// The 24-hour check below needs 24 * kHour / 4 to be 8294400000 frames, which fixes this at 384000
// bytes a second: 96000 frames of 4 bytes.
constexpr std::uint64_t kHour = 3600 * pelvaro::kBytesPerSecond;

TEST(Rf64Header, TellsTheSizesInItsDs64ChunkAndKeepsTheFormat)
{
    recorder::WaveHeaderRecord format;
    recorder::FillWaveHeader(format);
    struct Case {
        const char* name;
        std::uint64_t dataBytes;
    };
    // One frame past the WAV line, 2^32 + 2 frames (more than a 32-bit count holds), a day, and
    // the longest take's data after a 44-byte header.
    for (const Case c : {Case{"just past the WAV line", recorder::kMaxWavImageBytes - 44 + 4},
                         Case{"past 2^32 frames", (1ull << 32) * 4 + 8},
                         Case{"24 hours", 24 * kHour}, Case{"the longest take", recorder::kMaxTakeBytes - 44}}) {
        SCOPED_TRACE(c.name);
        const recorder::Rf64HeaderRecord header = recorder::MakeRf64Header(format, c.dataBytes);
        const auto* bytes = reinterpret_cast<const char*>(&header);
        EXPECT_EQ(Id(bytes), "RF64");
        // Unary + passes each field's value to the check, not a reference to the field.
        EXPECT_EQ(+header.head.riffSize, 0xFFFFFFFFu);
        EXPECT_EQ(Id(bytes + 8), "WAVE");
        EXPECT_EQ(Id(bytes + 12), "ds64");
        EXPECT_EQ(+header.head.chunkSize, 28u);
        // The header is 80 bytes: 12 of RF64 head, 36 of ds64 chunk, 24 of fmt, 8 of data head.
        // With 1000 bytes of sound the file is 1080 bytes and this is 1072.
        EXPECT_EQ(+header.head.riffSize64, 80 + c.dataBytes - 8) << "the file's length less 8";
        EXPECT_EQ(+header.head.dataSize64, c.dataBytes);
        EXPECT_EQ(+header.head.sampleCount64, c.dataBytes / 4) << "frames";
        EXPECT_EQ(+header.head.tableLength, 0u);
        // Bytes 12 to 35 of a 44-byte WAV header are its whole fmt chunk: id, size and 16 bytes of
        // format.
        EXPECT_EQ(0, std::memcmp(header.formatChunk, reinterpret_cast<const std::uint8_t*>(&format) + 12, 24));
        EXPECT_EQ(Id(bytes + 72), "data");
        EXPECT_EQ(+header.dataSize, 0xFFFFFFFFu);
    }
    // 24 hours: 8294400000 frames, past both 2^31 and 2^32.
    EXPECT_EQ(+recorder::MakeRf64Header(format, 24 * kHour).head.sampleCount64, 8294400000ull);
    // The longest take holds a day of sound and its 44-byte header.
    EXPECT_GE(recorder::kMaxTakeBytes, 44 + 24 * kHour);
}

TEST(TakeFileHead, EachStateTellsTheSizesItsReadersUse)
{
    const std::uint64_t at = 4096;
    // The RIFF size of the file is at + 44 + data - 8: it fits 32 bits up to this much sound.
    const std::uint64_t lastWav = 0xFFFFFFFFull - at - 36;
    // At lastWav the 32-bit RIFF size is exactly 0xFFFFFFFF; one frame more, four bytes, needs
    // RF64.
    EXPECT_FALSE(recorder::TakeFileNeedsRf64(at, lastWav));
    EXPECT_TRUE(recorder::TakeFileNeedsRf64(at, lastWav + 4));
    struct Case {
        const char* name;
        std::uint64_t dataBytes;
        bool rf64;
        bool crossing;
        const char* riffId;
        const char* chunkId;
        std::uint32_t riffSize;
        std::uint32_t dataField;
    };
    // "The turn's first step" already has RF64 ids and ds64 sizes while its 32-bit fields still
    // hold true values. A short WAV's RIFF size is 4096 + 44 + 3840 - 8 = 7972.
    const Case cases[] = {
        {"a short WAV", 3840, false, false, "RIFF", "JUNK", 4096 + 44 + 3840 - 8, 3840},
        {"the last WAV", lastWav, false, false, "RIFF", "JUNK", 0xFFFFFFFFu, static_cast<std::uint32_t>(lastWav)},
        {"the turn's first step", lastWav, true, true, "RF64", "ds64", 0xFFFFFFFFu, static_cast<std::uint32_t>(lastWav)},
        {"RF64", lastWav + 4, true, false, "RF64", "ds64", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"RF64 of 24 hours", 24 * kHour, true, false, "RF64", "ds64", 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const recorder::TakeFileHead head = recorder::MakeTakeFileHead(at, c.dataBytes, c.rf64, c.crossing);
        EXPECT_EQ(Id(head.head.riffId), c.riffId);
        EXPECT_EQ(Id(head.head.waveId), "WAVE");
        EXPECT_EQ(Id(head.head.chunkId), c.chunkId);
        EXPECT_EQ(+head.head.chunkSize, 28u);
        EXPECT_EQ(+head.head.riffSize, c.riffSize);
        EXPECT_EQ(head.dataField, c.dataField);
        if (c.rf64) {
            EXPECT_EQ(+head.head.riffSize64, at + 44 + c.dataBytes - 8);
            EXPECT_EQ(+head.head.dataSize64, c.dataBytes);
            EXPECT_EQ(+head.head.sampleCount64, c.dataBytes / 4);
        } else {
            // The room for ds64 is zeros while the file is a WAV.
            EXPECT_EQ(+head.head.riffSize64 | head.head.dataSize64 | head.head.sampleCount64 | head.head.tableLength, 0u);
        }
    }
}

// A take file as the drain lays it out: the head, the JUNK chunk over the image's first 12 bytes, the
// image's header and sound at `at`, then room reserved ahead (zeros).
Bytes TakeFileOf(std::uint64_t at, const Bytes& sound, bool rf64, bool crossing)
{
    const recorder::TakeFileHead head = recorder::MakeTakeFileHead(at, sound.size(), rf64, crossing);
    // The first `at` bytes hold the head and the JUNK chunk; the image's 44-byte header then
    // starts exactly at `at`.
    Bytes file(at, 0);
    // The head is 48 bytes (12 of RIFF or RF64 head, 36 of ds64 or its room), so JUNK starts at
    // 48.
    std::memcpy(file.data(), &head.head, sizeof head.head);
    std::memcpy(file.data() + 48, "JUNK", 4);
    // JUNK's body runs from 56 to at + 12, so it swallows the image's own RIFF head. With at =
    // 4096 the size is 4052 and the body ends at 4108, where the image's fmt chunk begins.
    const std::uint32_t junk = static_cast<std::uint32_t>(at - 44);
    std::memcpy(file.data() + 52, &junk, 4);
    recorder::WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    // This field lies inside JUNK, where readers skip it, but it follows the head's state anyway.
    header.riffSize = rf64 && !crossing ? 0xFFFFFFFFu : static_cast<std::uint32_t>(36 + sound.size());
    // The data chunk a reader reaches tells the same size as the head, saturated once the file is
    // fully RF64.
    header.dataSize = head.dataField;
    Append(file, &header, sizeof header);
    Append(file, sound.data(), sound.size());
    // The trailing zeros check that readers stop at the data size and not at the file's end: each
    // still counts 96000 frames.
    file.resize(file.size() + 64 * 1024, 0);
    return file;
}

// One second of a 440 Hz tone on the left, a ramp on the right.
Bytes ToneSecond()
{
    Bytes sound;
    for (int i = 0; i < 96000; ++i) {
        // 96000 frames of two 16-bit samples, each written low byte first: 384000 bytes. The ramp
        // wraps at 30000, inside int16's range.
        const auto left = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2.0 * M_PI * 440.0 * i / 96000.0)));
        const auto right = static_cast<std::int16_t>(i % 30000);
        for (const std::int16_t sample : {left, right}) {
            sound.push_back(static_cast<std::uint8_t>(sample & 0xFF));
            sound.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
        }
    }
    return sound;
}

class TakeFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in XXXXXX in place, which needs a writable buffer, so a std::string's
        // data() is used.
        std::string pattern = (std::filesystem::temp_directory_path() / "rf64-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }
    std::string In(const std::string& name) const { return dir_ + "/" + name; }
    // Writes all of `bytes`, then leaves the file readable and writable by its owner only.
    void Write(const std::string& name, const Bytes& bytes) const
    {
        std::ofstream out(In(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        std::filesystem::permissions(In(name), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    std::string dir_;
};

// The output of `command`, or "" where it failed.
std::string Run(const std::string& command)
{
    std::string out;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        // A command that exits nonzero, such as a reader not installed, gives "" even if it
        // printed something.
        if (pclose(pipe) != 0) {
            return "";
        }
    }
    // Drops trailing newlines and spaces, so "96000\n" compares as "96000".
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// The frames each reader finds in `path`, as "sox soundfile ffprobe"; a reader missing is named.
std::string FramesByReaders(const std::string& path)
{
    // Single quotes keep the path one shell word; a path from mkdtemp holds no quote.
    const std::string quoted = "'" + path + "'";
    const std::string sox = Run("soxi -s " + quoted + " 2>/dev/null");
    const std::string soundfile =
        Run("/usr/bin/python3 -c \"import soundfile, sys; print(soundfile.info(sys.argv[1]).frames)\" " + quoted +
            " 2>/dev/null");
    const std::string ffprobe =
        Run("ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts -of csv=p=0 " + quoted);
    // A reader that gave nothing is shown as "sox?", "soundfile?" or "ffprobe?", so a failure
    // names it.
    return (sox.empty() ? "sox?" : sox) + " " + (soundfile.empty() ? "soundfile?" : soundfile) + " " +
           (ffprobe.empty() ? "ffprobe?" : ffprobe);
}

TEST_F(TakeFolderTest, EveryStateOfATakeFileIsReadWholeBySoxSoundfileAndFfprobeAndGivenBack)
{
    const Bytes sound = ToneSecond();
    struct Case {
        const char* name;
        bool rf64;
        bool crossing;
    };
    for (const Case c : {Case{"WAV", false, false}, Case{"turning", true, true}, Case{"RF64", true, false}}) {
        SCOPED_TRACE(c.name);
        // The digit is rf64 + crossing: 0 for WAV, 1 for RF64, 2 for turning. Each file is gone
        // again after Clear, so the folder holds one take at a time.
        const std::string name = "take-1700000000000-0000000" + std::to_string(c.rf64 + c.crossing) + ".wav";
        const Bytes file = TakeFileOf(recorder::ImageAt(), sound, c.rf64, c.crossing);
        Write(name, file);
        EXPECT_EQ(FramesByReaders(In(name)), "96000 96000 96000");
        // The verdict reads the file's bytes alone: the sound starts after the image's 44-byte
        // header at ImageAt(), whatever the head's state.
        const recorder::LeftTakeVerdict verdict = recorder::JudgeLeftTake(file.data(), file.size());
        EXPECT_EQ(verdict.state, recorder::LeftTakeState::Playable);
        EXPECT_EQ(verdict.dataOffset, recorder::ImageAt() + 44);
        EXPECT_EQ(verdict.frames, 96000u);

        // A new image on dir_ finds the file left there and takes it over.
        recorder::WaveImage image(recorder::kMaxTakeBytes, "", dir_);
        const auto take = image.TakeOverLeftTake();
        ASSERT_TRUE(take.has_value());
        EXPECT_EQ(take->frames, 96000u);
        ASSERT_EQ(image.Size(), 44 + sound.size());
        EXPECT_EQ(Bytes(image.Data() + 44, image.Data() + image.Size()), sound);
        // The image's own header is a plain WAV header, and the file is left as it was.
        recorder::WaveHeaderRecord expected;
        recorder::FillWaveHeader(expected);
        expected.riffSize = static_cast<std::uint32_t>(36 + sound.size());
        expected.dataSize = static_cast<std::uint32_t>(sound.size());
        EXPECT_EQ(0, std::memcmp(image.Data(), &expected, 44));
        std::ifstream in(In(name), std::ios::binary);
        // Taking over leaves the file byte for byte as it was, head included.
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), file);
        image.Clear();
        EXPECT_FALSE(std::filesystem::exists(In(name)));
    }
}

TEST_F(TakeFolderTest, AnyWellFormedWavOrRf64TakeIsGivenBackWhateverPrecedesItsSound)
{
    Bytes sound = ToneSecond();
    // 4801 frames, 19204 bytes: a short take that is not a round number of blocks.
    sound.resize(4 * 4801);
    recorder::WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    const auto* fmt = reinterpret_cast<const std::uint8_t*>(&header) + 12;
    // Builds a file: its RIFF or RF64 head, `before` (whole chunks), fmt, more chunks, data.
    const auto build = [&](bool rf64, const Bytes& before, const Bytes& between, bool saturated) {
        Bytes file;
        PutId(file, rf64 ? "RF64" : "RIFF");
        // The RIFF size is written once the whole file's length is known.
        Put32(file, 0);
        PutId(file, "WAVE");
        if (rf64) {
            PutId(file, "ds64");
            Put32(file, 28);
            // riffSize64, written last, then dataSize64 and sampleCount64, then a table length of
            // 0.
            const std::uint64_t sizes[3] = {0, sound.size(), sound.size() / 4};
            Append(file, sizes, sizeof sizes);
            Put32(file, 0);
        }
        Append(file, before.data(), before.size());
        Append(file, fmt, 24);
        Append(file, between.data(), between.size());
        PutId(file, "data");
        // A saturated data size sends readers to ds64 for the real one.
        Put32(file, saturated ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sound.size()));
        Append(file, sound.data(), sound.size());
        const std::uint32_t riff = rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(file.size() - 8);
        std::memcpy(file.data() + 4, &riff, 4);
        if (rf64) {
            // riffSize64 sits at offset 20, just past the ds64 id and size.
            const std::uint64_t riff64 = file.size() - 8;
            std::memcpy(file.data() + 20, &riff64, 8);
        }
        return file;
    };
    // A body of 9 bytes padded to 10 keeps the chunks after it at even offsets; the chunk is 18
    // bytes in all.
    Bytes list;  // an odd-sized chunk, padded
    PutId(list, "LIST");
    Put32(list, 9);
    list.resize(list.size() + 10, 'x');
    Bytes pageJunk;  // brings the image's header to a page's start: mapped, not copied
    PutId(pageJunk, "JUNK");
    Put32(pageJunk, static_cast<std::uint32_t>(recorder::ImageAt() - 44));
    // After a 48-byte RF64 head this puts fmt at ImageAt() + 12, as in a take file. The JUNK size
    // is this length less its own 8 bytes.
    pageJunk.resize(recorder::ImageAt() - 36, 0);
    struct Case {
        const char* name;
        Bytes file;
        bool given;
    };
    const Case cases[] = {
        {"a plain WAV", build(false, {}, {}, false), true},
        {"a WAV with a LIST chunk before and after fmt", build(false, list, list, false), true},
        {"an RF64 with its size in ds64", build(true, {}, {}, true), true},
        {"an RF64 whose data chunk tells its size", build(true, list, {}, false), true},
        {"an RF64 at a page", build(true, pageJunk, {}, true), true},
        {"an RF64 without ds64 first", [&] {
             Bytes file = build(true, {}, {}, true);
             // The chunk after WAVE is no longer ds64, so a saturated RF64 has no sizes to read.
             std::memcpy(file.data() + 12, "JUNK", 4);
             return file;
         }(), false},
        {"an RF64 whose ds64 tells more than the file holds", [&] {
             Bytes file = build(true, {}, {}, true);
             const std::uint64_t more = sound.size() + 4;
             // dataSize64 at offset 28 claims one frame more than the file holds.
             std::memcpy(file.data() + 28, &more, 8);
             return file;
         }(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same name and removes it at the end of the loop, so each image finds
        // one take.
        Write("take-1700000000000-00000001.wav", c.file);
        recorder::WaveImage image(recorder::kMaxTakeBytes, "", dir_);
        const auto take = image.TakeOverLeftTake();
        ASSERT_EQ(take.has_value(), c.given);
        if (c.given) {
            EXPECT_EQ(take->frames, sound.size() / 4);
            ASSERT_EQ(image.Size(), 44 + sound.size());
            EXPECT_EQ(Bytes(image.Data() + 44, image.Data() + image.Size()), sound);
            // The image's data size at offset 40 is the real size, even where the file's data
            // chunk was saturated.
            EXPECT_EQ(U32(image.Data() + 40), sound.size());
            const recorder::SaveResult saved = image.SaveToFile(In("saved.wav"));
            ASSERT_TRUE(saved.ok) << saved.error;
            std::ifstream in(In("saved.wav"), std::ios::binary);
            const Bytes back{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            EXPECT_TRUE(back == Bytes(image.Data(), image.Data() + image.Size())) << "saved as a plain WAV";
            image.Clear();
        } else {
            // A file that is refused stays in the folder untouched.
            EXPECT_TRUE(std::filesystem::exists(In("take-1700000000000-00000001.wav"))) << "left for its maker";
        }
        std::filesystem::remove(In("take-1700000000000-00000001.wav"));
    }
}

}  // namespace
