// The library with no sound server to reach: every call answers failure at once, none hangs.
#include "Bass.h"
#include "Tone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Points libpulse at a socket where nothing listens, with autospawn off, so no other server is used.
class NoServer : public ::testing::Test {
protected:
    // Makes a fresh folder per test with a client.conf that turns autospawn off, then points
    // PULSE_SERVER at a socket path in that folder which is never created, overwriting any earlier
    // value.
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pelvaro-noserver-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place inside pattern's buffer, so pattern then holds the
        // real folder name; a null result ends SetUp through the assertion.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        std::ofstream(folder_ + "/client.conf") << "autospawn = no\n";
        setenv("PULSE_SERVER", ("unix:" + folder_ + "/nothing").c_str(), 1);
        setenv("PULSE_CLIENTCONFIG", (folder_ + "/client.conf").c_str(), 1);
    }
    void TearDown() override {
        // Both variables are unset, not restored, so tests run after this see neither.
        unsetenv("PULSE_SERVER");
        unsetenv("PULSE_CLIENTCONFIG");
        std::filesystem::remove_all(folder_);
    }
    std::string folder_;
};

// Given to BASS_RecordStart as the capture callback; that start must fail, so any call fails the
// test.
BassBool NeverCalled(BassHandle, const void*, std::uint32_t, void*) {
    ADD_FAILURE() << "a callback came without a capture";
    return 0;
}

TEST(Version, IsTwoPointFourInTheHighHalf) { EXPECT_EQ(BASS_GetVersion() >> 16, 0x0204u); }

// One timer spans both init calls, so together they must finish under five seconds.
TEST_F(NoServer, InitCallsAnswerZeroWithinACoupleOfSeconds) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(BASS_RecordInit(kDefaultDevice), 0);
    EXPECT_EQ(BASS_Init(kDefaultDevice, 96000, 0, nullptr, nullptr), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5)) << "an init call must not hang without a server";
}

TEST_F(NoServer, EveryCallWithoutAnOpenSideAnswersFailure) {
    ASSERT_EQ(BASS_RecordInit(kDefaultDevice), 0);
    ASSERT_EQ(BASS_Init(kDefaultDevice, 96000, 0, nullptr, nullptr), 0);
    // Seeded with 0.25 so that any write by the failing BASS_RecordGetInput shows as a changed
    // value.
    float level = 0.25f;
    EXPECT_EQ(BASS_RecordGetInputName(0), nullptr);
    EXPECT_EQ(BASS_RecordGetInput(0, &level), kInputError);
    EXPECT_EQ(level, 0.25f) << "the level must be left untouched";
    EXPECT_EQ(BASS_RecordSetInput(0, kInputOn, 0.5f), 0);
    EXPECT_EQ(BASS_RecordStart(96000, 2, 0, &NeverCalled, nullptr), 0u);
    // A well-formed tone image, so the refusal below cannot come from its contents.
    const auto image = pelvaro::test::MakeToneWav(440.0, 0.1);
    EXPECT_EQ(BASS_StreamCreateFile(1, image.data(), 0, image.size(), 0), 0u);
    EXPECT_EQ(BASS_RecordFree(), 0) << "nothing was open";
    EXPECT_EQ(BASS_Free(), 0) << "nothing was open";
}

}  // namespace
