#include "AudioTesting.h"

#include "TestHooks.h"

#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

namespace pelvaro::test {

std::size_t CaptureLog::Blocks() {
    std::lock_guard lock(mutex);
    return lengths.size();
}

bool CaptureLog::WaitForBlocks(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return lengths.size() >= count; });
}

BassBool LogBlock(BassHandle, const void* samples, std::uint32_t length, void* user) {
    auto* log = static_cast<CaptureLog*>(user);
    const auto now = Clock::now();
    bool keepGoing = true;
    {
        std::lock_guard lock(log->mutex);
        const auto* first = static_cast<const std::int16_t*>(samples);
        log->samples.insert(log->samples.end(), first, first + length / 2);
        log->lengths.push_back(length);
        log->times.push_back(now);
        keepGoing = log->lengths.size() != log->answerZeroAt;
    }
    log->arrived.notify_all();
    return keepGoing ? 1 : 0;
}

void ServerFixture::StartServerAndLibrary() {
    // Captures whose input goes for good end a second later; tests of the resume wait longer.
    audio::SetResumeWaitForTesting(kShortResumeWait);
    ASSERT_TRUE(server_.Start()) << "the private " << KindName(server_.Kind())
                                 << " server did not come up:\n" << server_.Logs();
    ASSERT_NE(BASS_RecordInit(kDefaultDevice), 0) << "the library did not connect:\n" << server_.Logs();
    ASSERT_NE(BASS_Init(kDefaultDevice, 96000, 0, nullptr, nullptr), 0)
        << "the output side did not open:\n" << server_.Logs();
}

void ServerFixture::FreeLibrary() {
    BASS_RecordFree();
    BASS_Free();
}

int ServerFixture::InputNamed(const std::string& description) {
    for (int i = 0; const char* name = BASS_RecordGetInputName(i); ++i) {
        if (description == name) return i;
    }
    return -1;
}

std::string ServerFixture::DescriptionOf(const std::string& name) const {
    std::istringstream lines(server_.Pactl("list sources"));
    bool inSource = false;
    for (std::string line; std::getline(lines, line);) {
        const auto text = line.substr(line.find_first_not_of(" \t") == std::string::npos
                                          ? line.size()
                                          : line.find_first_not_of(" \t"));
        if (text.rfind("Name: ", 0) == 0) inSource = text.substr(6) == name;
        if (inSource && text.rfind("Description: ", 0) == 0) return text.substr(13);
    }
    return "";
}

std::vector<long> ServerFixture::SourceVolumes(const std::string& name) const {
    const std::string out = server_.Pactl("get-source-volume " + name);
    const std::string firstLine = out.substr(0, out.find('\n'));
    std::vector<long> volumes;
    static const std::regex kVolume(R"((\d+) / +\d+%)");
    for (std::sregex_iterator it(firstLine.begin(), firstLine.end(), kVolume), end; it != end; ++it) {
        volumes.push_back(std::stol((*it)[1]));
    }
    return volumes;
}

}  // namespace pelvaro::test
