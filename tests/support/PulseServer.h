// A private sound server for tests: its own temporary folder, socket and configuration, so a test
// never touches a sound server the user runs. Two kinds, because users have both:
//   - PulseAudio: the `pulseaudio` daemon;
//   - PipeWire: `pipewire`, `wireplumber` and `pipewire-pulse`, with a D-Bus session bus of their own.
// Both are reached through the PulseAudio protocol on the socket `Socket()`.
//
// Every server offers the same things, made with modules both kinds serve:
//   - the sink "pelvaro_null" (module-null-sink), the default sink; its monitor source
//     "pelvaro_null.monitor" carries whatever is played into it;
//   - the source "pelvaro_sine", the default source: a real (non-monitor) source carrying a steady
//     440 Hz tone, a pipe source (module-pipe-source) fed by a child process.
// More tone sources come and go with AddToneSource and RemoveSource: the unplugged and re-plugged
// device of the drills.
//
// Start() points this process at the server by setting PULSE_SERVER and PULSE_CLIENTCONFIG (with
// autospawn off), so libpulse clients made afterwards, the library under test included, connect to it.
// The destructor removes both again. One PulseServer per process at a time.
//
//   PELVARO_NEED_SERVER(GetParam());   // ServerKinds.h: skips, or fails under CI, when not installed
//   PulseServer server(GetParam());
//   ASSERT_TRUE(server.Start());
//   server.Pactl("set-source-volume pelvaro_sine 50%");
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pelvaro::test {

enum class ServerKind { PulseAudio, PipeWire };

// Polls `done` until it holds or `limit` has passed; answers whether it held. Generous limits keep
// tests robust on a loaded machine: it returns as soon as the condition holds.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(15));

// "PulseAudio" or "PipeWire".
const char* KindName(ServerKind kind);

class PulseServer {
public:
    static constexpr const char* kSineSource = "pelvaro_sine";
    static constexpr const char* kNullSink = "pelvaro_null";
    static constexpr const char* kNullMonitor = "pelvaro_null.monitor";
    static constexpr double kSineFrequency = 440.0;

    // Nothing when the programs this kind needs (the server's and pactl, parecord, paplay) are
    // installed; otherwise why not, for a skip message.
    static std::optional<std::string> Missing(ServerKind kind);
    static bool Available(ServerKind kind = ServerKind::PulseAudio) { return !Missing(kind); }

    explicit PulseServer(ServerKind kind = ServerKind::PulseAudio) : kind_(kind) {}
    // Stops the server (SIGTERM, then SIGKILL) and removes its folder.
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    ServerKind Kind() const { return kind_; }

    // Makes the folder, starts the server, waits (up to about 15 s) until it answers, and sets up the
    // sink and the tone source above.
    bool Start();

    // The last lines of every log the server's processes wrote, and what failed last: for the
    // message of a test whose server would not start.
    std::string Logs() const;

    // Kills the server at once (SIGKILL to each of its processes) and reaps it: the "server crashed"
    // case. The folder stays, so Restart() can bring it back.
    void Kill();

    // After Kill(): starts the server again on the same folder and socket, with the same sink and
    // tone source (the tone sources added since are gone, as after a real restart).
    bool Restart();

    // Stops and continues the server's processes (SIGSTOP, SIGCONT): a stalled server. The socket
    // stays open and accepts, but nothing answers.
    bool Pause();
    bool Resume();

    // Adds a pipe source `name` carrying a steady tone of `frequency` Hz (a whole number), and waits
    // until pactl lists it. `description`, one word, names it as a device's own name would (empty:
    // the server's own description). False when it could not be added.
    bool AddToneSource(const std::string& name, double frequency, const std::string& description = "");

    // Unloads the module of source `name` (one added here, or "pelvaro_sine") and answers true only
    // once pactl no longer lists the source: a drill must not judge a program on a removal that did
    // not happen.
    bool RemoveSource(const std::string& name);

    // Whether pactl lists a source named `name`.
    bool HasSource(const std::string& name) const;

    // Runs `pactl <args>` against the server; answers its standard output ("" on failure).
    std::string Pactl(const std::string& args) const;

    // Like Pactl, but answers whether pactl succeeded.
    bool PactlOk(const std::string& args) const;

    // The server's socket path, and the temporary folder everything lives in.
    std::string Socket() const;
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
    // One pactl command, tried again where pactl's own connection failed: its output and whether it
    // succeeded.
    struct PactlRun {
        std::string out;
        bool ok = false;
    };
    PactlRun RunPactl(const std::string& args) const;
    struct ToneSource {
        std::string module;  // the index pactl answered for load-module
        pid_t feeder = -1;   // the process writing the tone into the pipe
    };

    bool Launch();            // starts the server's processes and waits until it answers
    bool SetUpDevices();      // the null sink, the sine source, the defaults
    bool WaitUntilAnswering();
    bool ServerAlive() const;
    void EndTone(ToneSource& tone);
    void EndAll(int signal);
    std::string SourceIndex(const std::string& name) const;

    ServerKind kind_;
    std::string folder_;
    std::string failure_;  // what went wrong last, for Logs()
    std::vector<std::string> environment_;  // for the server's processes
    std::vector<pid_t> processes_;           // the server's, in start order
    std::map<std::string, ToneSource> tones_;
};

}  // namespace pelvaro::test
