// A private PulseAudio daemon for tests: its own temporary folder, socket and configuration, so a
// test never touches a sound server the user runs.
//
// The daemon offers:
//   - the sink "pelvaro_null" (module-null-sink), whose monitor source "pelvaro_null.monitor"
//     carries whatever is played into it; it is the default sink;
//   - the source "pelvaro_sine" (module-sine-source, 440 Hz, 48000 Hz), the default source. It has a
//     fixed latency of 2 s: it hands out its tone in bursts of 2 s, ahead of real time, whatever
//     fragment size a client asks for.
//
// Start() points this process at the daemon by setting PULSE_SERVER and PULSE_CLIENTCONFIG (with
// autospawn off), so libpulse clients made afterwards, the library under test included, connect to it.
// The destructor removes both again. One PulseServer per process at a time.
//
//   if (!PulseServer::Available()) GTEST_SKIP() << "pulseaudio is not installed";
//   PulseServer server;
//   ASSERT_TRUE(server.Start());
//   server.Pactl("set-source-volume pelvaro_sine 50%");
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

namespace pelvaro::test {

class PulseServer {
public:
    static constexpr const char* kSineSource = "pelvaro_sine";
    static constexpr const char* kNullSink = "pelvaro_null";
    static constexpr const char* kNullMonitor = "pelvaro_null.monitor";
    static constexpr double kSineFrequency = 440.0;

    // True when the pulseaudio, pactl, parecord and paplay programs are installed.
    static bool Available();

    PulseServer() = default;
    // Stops the daemon (SIGTERM, then SIGKILL) and removes its folder.
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Makes the folder, starts the daemon and waits (up to about 10 s) until it answers.
    bool Start();

    // Kills the daemon at once (SIGKILL) and reaps it: the "server crashed" case. The folder stays.
    void Kill();

    // Runs `pactl <args>` against the daemon; answers its standard output ("" on failure).
    std::string Pactl(const std::string& args) const;

    // Like Pactl, but answers whether pactl succeeded.
    bool PactlOk(const std::string& args) const;

    // The daemon's socket path, and the temporary folder everything lives in.
    std::string Socket() const { return folder_ + "/native"; }
    const std::string& Folder() const { return folder_; }

    // A recording of the null sink's monitor into a WAV file, running until Stop() (or destruction).
    class MonitorRecording {
    public:
        explicit MonitorRecording(pid_t pid) : pid_(pid) {}
        ~MonitorRecording() { Stop(); }
        MonitorRecording(const MonitorRecording&) = delete;
        MonitorRecording& operator=(const MonitorRecording&) = delete;
        // Ends the recording (the file is complete afterwards); true when parecord ended cleanly.
        bool Stop();

    private:
        pid_t pid_;
    };

    // Starts `parecord --device=pelvaro_null.monitor --file-format=wav <wavPath>` (with a short
    // latency, so little is lost when it stops); null on failure. The stream is up (visible to the
    // server) when this returns. Give what was played a few hundred milliseconds to arrive before
    // stopping.
    std::unique_ptr<MonitorRecording> RecordMonitor(const std::string& wavPath) const;

    // Records the monitor for `seconds` into `wavPath`; true on success.
    bool RecordMonitorFor(double seconds, const std::string& wavPath) const;

    // Plays a sound file into the null sink with paplay and waits until it has been played.
    bool PlayFile(const std::string& path) const;

private:
    bool WaitUntilAnswering() const;

    std::string folder_;
    pid_t daemon_ = -1;
};

}  // namespace pelvaro::test
