// Shared pieces of the audio library's tests: a fixture with a private server, a recording callback
// that logs what it gets, and waiting with a deadline.
#pragma once

#include "Bass.h"
#include "PulseServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pelvaro::test {

using Clock = std::chrono::steady_clock;

// Polls `done` until it holds or `limit` has passed; answers whether it held. Generous limits keep
// this robust on a loaded machine: it returns as soon as the condition holds.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(15));

// Everything a capture handed to its callback.
struct CaptureLog {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::int16_t> samples;
    std::vector<std::uint32_t> lengths;
    std::vector<Clock::time_point> times;
    std::size_t answerZeroAt = SIZE_MAX;  // the callback answers 0 for this block (1-based)

    std::size_t Blocks();
    // Waits until at least `count` blocks came; false after `limit`.
    bool WaitForBlocks(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15));
};

// The recording callback for the tests; `user` is a CaptureLog.
BassBool LogBlock(BassHandle handle, const void* samples, std::uint32_t length, void* user);

// Starts a private server for each test and opens both sides of the library on it; releases both
// afterwards, before the server goes.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Index of the library's input named `description`, or -1.
    static int InputNamed(const std::string& description);

    // The description of the server's source `name`, as pactl reports it.
    std::string DescriptionOf(const std::string& name) const;

    // The raw channel volumes pactl reports for source `name`.
    std::vector<long> SourceVolumes(const std::string& name) const;

    PulseServer server_;
};

}  // namespace pelvaro::test
