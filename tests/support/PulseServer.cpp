#include "PulseServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pelvaro::test {
namespace {

using Clock = std::chrono::steady_clock;

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Waits up to `limit` for `pid` to end; answers its wait status, or -1 when it still runs.
int WaitFor(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return 0;
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void EndProcess(pid_t pid, int signal, std::chrono::milliseconds grace) {
    kill(pid, signal);
    if (WaitFor(pid, grace) == -1) {
        kill(pid, SIGKILL);
        WaitFor(pid, std::chrono::seconds(10));
    }
}

// Starts `argv` with stdout and stderr going to `logPath`, optionally with its own `environment`
// and working folder; it is killed when this process dies.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath,
            const std::vector<std::string>* environment = nullptr, const char* folder = nullptr) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    if (environment != nullptr) {
        for (const auto& variable : *environment) env.push_back(const_cast<char*>(variable.c_str()));
        env.push_back(nullptr);
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (folder != nullptr && chdir(folder) != 0) _exit(127);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        close(log);
    }
    if (environment != nullptr) {
        execvpe(args[0], args.data(), env.data());
    } else {
        execvp(args[0], args.data());
    }
    _exit(127);
}

// The environment for the server's processes: this process's, with every variable that could lead
// them to the user's own session replaced by the private folder's.
std::vector<std::string> ServerEnvironment(const std::string& folder, ServerKind kind) {
    static const char* const kReplaced[] = {
        "HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS",
        "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_CLIENTCONFIG", "PULSE_SERVER", "PULSE_SINK",
        "PULSE_SOURCE", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CONFIG_DIR",
        "PIPEWIRE_CONFIG_NAME", "DISPLAY", "WAYLAND_DISPLAY"};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        const std::string name = variable.substr(0, variable.find('='));
        bool replaced = false;
        for (const char* r : kReplaced) replaced = replaced || name == r;
        if (!replaced) environment.push_back(variable);
    }
    environment.push_back("HOME=" + folder);
    environment.push_back("XDG_RUNTIME_DIR=" + folder + "/runtime");
    environment.push_back("XDG_CONFIG_HOME=" + folder + "/config");
    environment.push_back("XDG_STATE_HOME=" + folder + "/state");
    environment.push_back("PULSE_CLIENTCONFIG=" + folder + "/client.conf");
    if (kind == ServerKind::PipeWire) {
        // pipewire-pulse makes its socket in "pulse" under the runtime folder.
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder + "/bus");
    } else {
        environment.push_back("PULSE_RUNTIME_PATH=" + folder + "/runtime");
        environment.push_back("PULSE_STATE_PATH=" + folder + "/state");
    }
    return environment;
}

// Starts a child that writes a steady tone of `frequency` Hz (16-bit stereo, 48000 frames/s, half of
// full scale) into the pipe `fifo` until the pipe's reader goes or the child is killed. A pipe source
// passes on whatever arrives as it arrives, so the writer sets the pace, as a device's clock would.
// It writes by an absolute schedule: the frames due are the time since its start times the rate, plus
// a lead kept buffered in the pipe, so a writer woken late (a busy machine; it runs at normal
// priority) writes what fell due meanwhile and the pace over any span stays the clock's. The lead,
// 200 ms, is what a late wake may take before the server's reader finds the pipe empty. Time the
// reader itself did not read (a server that stops reading an idle source, or is stopped) is not owed:
// while the pipe is full the schedule waits with it, as a device's buffer would overflow.
pid_t StartToneFeeder(const std::string& fifo, double frequency) {
    constexpr long long kRate = 48000;
    constexpr long long kChunkFrames = 480;      // 10 ms per write at most
    constexpr long long kLeadFrames = 9600;      // 200 ms ahead of the clock
    constexpr int kPipeBytes = 65536;            // 341 ms: the lead and a little more
    constexpr long kTickNanos = 10'000'000;      // the schedule is looked at every 10 ms
    // One second holds a whole number of periods of a whole-numbered frequency, so repeating it
    // keeps the tone without a seam.
    std::vector<std::int16_t> second(std::size_t{kRate} * 2);
    for (long long i = 0; i < kRate; ++i) {
        const auto value = static_cast<std::int16_t>(
            std::lround(16384.0 * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / kRate)));
        second[static_cast<std::size_t>(i) * 2] = value;
        second[static_cast<std::size_t>(i) * 2 + 1] = value;
    }
    const char* path = fifo.c_str();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    signal(SIGPIPE, SIG_DFL);
    const int out = open(path, O_WRONLY | O_NONBLOCK);
    if (out < 0) _exit(1);
    fcntl(out, F_SETPIPE_SZ, kPipeBytes);
    const auto nanosNow = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
    };
    long long start = nanosNow();  // moves on by the time the reader left the pipe full
    long long written = 0;         // frames written, which is also the tone's phase
    for (;;) {
        const long long due = (nanosNow() - start) * kRate / 1'000'000'000LL + kLeadFrames;
        while (written < due) {
            const long long frames = std::min({due - written, kChunkFrames, kRate - written % kRate});
            const auto* bytes = reinterpret_cast<const char*>(second.data() + (written % kRate) * 2);
            const ssize_t n = write(out, bytes, static_cast<std::size_t>(frames) * 4);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                // The pipe is full: the reader is not reading. Wait for room; the time waited is
                // the reader's, not owed to it afterwards.
                const long long waitFrom = nanosNow();
                pollfd room{out, POLLOUT, 0};
                while (poll(&room, 1, -1) < 0 && errno == EINTR) {}
                if ((room.revents & (POLLERR | POLLHUP)) != 0) _exit(0);
                start += nanosNow() - waitFrom;
                continue;
            }
            if (n < 0) _exit(0);  // the source went away
            // Writes up to PIPE_BUF (4096 bytes) to a pipe are whole or refused, never split.
            written += n / 4;
        }
        // Sleep to the next tick of the schedule, not for a tick from now, so the wakes do not drift.
        const long long next = (nanosNow() - start) / kTickNanos * kTickNanos + kTickNanos + start;
        const timespec wake{static_cast<time_t>(next / 1'000'000'000LL), static_cast<long>(next % 1'000'000'000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {}
    }
}

// True once something accepts connections on the unix socket at `path`. A socket file alone says
// nothing: a killed server leaves its file behind, and a new one binds before it listens.
bool Listening(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

bool WaitForListener(const std::string& path, pid_t process, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (Listening(path)) return true;
        int status = 0;
        if (waitpid(process, &status, WNOHANG) == process) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

const char* KindName(ServerKind kind) {
    return kind == ServerKind::PipeWire ? "PipeWire" : "PulseAudio";
}

std::optional<std::string> PulseServer::Missing(ServerKind kind) {
    std::vector<std::string> needed;
    if (kind == ServerKind::PipeWire) {
        needed = {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon"};
    } else {
        needed = {"pulseaudio"};
    }
    for (const char* tool : {"pactl", "parecord", "paplay"}) needed.emplace_back(tool);
    std::string missing;
    for (const auto& program : needed) {
        if (!OnPath(program)) missing += (missing.empty() ? "" : ", ") + program;
    }
    if (missing.empty()) return std::nullopt;
    return std::string(KindName(kind)) + " cannot be tested: not installed: " + missing;
}

PulseServer::~PulseServer() {
    for (auto& [name, tone] : tones_) EndTone(tone);
    Resume();  // a stopped process would not see SIGTERM
    EndAll(SIGTERM);
    if (!folder_.empty()) {
        unsetenv("PULSE_SERVER");
        unsetenv("PULSE_CLIENTCONFIG");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string PulseServer::Socket() const {
    // pipewire-pulse listens where a desktop's clients look for it: in its runtime folder.
    return kind_ == ServerKind::PipeWire ? folder_ + "/runtime/pulse/native" : folder_ + "/native";
}

bool PulseServer::Start() {
    if (!processes_.empty() || !folder_.empty()) return false;
    std::string pattern = (std::filesystem::temp_directory_path() / "pelvaro-pulse-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    folder_ = pattern;
    for (const char* sub : {"/runtime", "/state", "/config"}) {
        std::filesystem::create_directories(folder_ + sub);
    }
    std::filesystem::permissions(folder_ + "/runtime", std::filesystem::perms::owner_all);
    {
        std::ofstream script(folder_ + "/default.pa");
        script << "load-module module-native-protocol-unix socket=" << Socket()
               << " auth-anonymous=1\n";
        std::ofstream client(folder_ + "/client.conf");
        client << "autospawn = no\n";
        if (!script || !client) return false;
    }
    // Everything the children need is prepared here: between fork and exec only async-signal-safe
    // calls are made, since library threads of the test may hold locks at the moment of the fork.
    environment_ = ServerEnvironment(folder_, kind_);
    setenv("PULSE_SERVER", ("unix:" + Socket()).c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (folder_ + "/client.conf").c_str(), 1);
    return Launch() && SetUpDevices();
}

bool PulseServer::Launch() {
    const auto spawn = [this](const std::vector<std::string>& argv, const char* log) {
        const pid_t pid = Spawn(argv, folder_ + "/" + log, &environment_, folder_.c_str());
        if (pid > 0) processes_.push_back(pid);
        return pid;
    };
    if (kind_ == ServerKind::PulseAudio) {
        if (spawn({"pulseaudio", "-n", "-F", folder_ + "/default.pa", "--daemonize=no",
                   "--exit-idle-time=-1", "--disable-shm=yes"},
                  "pulseaudio.log") < 0) {
            return false;
        }
        return WaitUntilAnswering();
    }
    // PipeWire: its own session bus, the graph, the session manager, then the PulseAudio service.
    // Each waits until the one before it listens; after a kill the old socket files are still there.
    std::filesystem::remove(folder_ + "/bus");
    const pid_t bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                             "--address=unix:path=" + folder_ + "/bus"},
                            "dbus.log");
    if (bus < 0 || !WaitForListener(folder_ + "/bus", bus, std::chrono::seconds(10))) {
        failure_ = "the session bus did not come up";
        return false;
    }
    const pid_t graph = spawn({"pipewire"}, "pipewire.log");
    if (graph < 0 ||
        !WaitForListener(folder_ + "/runtime/pipewire-0", graph, std::chrono::seconds(10))) {
        failure_ = "pipewire did not come up";
        return false;
    }
    if (spawn({"wireplumber"}, "wireplumber.log") < 0) return false;
    if (spawn({"pipewire-pulse"}, "pipewire-pulse.log") < 0) return false;
    return WaitUntilAnswering();
}

bool PulseServer::SetUpDevices() {
    if (!PactlOk(std::string("load-module module-null-sink sink_name=") + kNullSink)) {
        failure_ = "the null sink could not be loaded";
        return false;
    }
    if (!AddToneSource(kSineSource, kSineFrequency)) {
        failure_ = "the tone source could not be added";
        return false;
    }
    // The session manager of PipeWire learns of new nodes a moment after pactl has answered: wait
    // until both defaults are the ones set.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        PactlOk(std::string("set-default-sink ") + kNullSink);
        PactlOk(std::string("set-default-source ") + kSineSource);
        if (Pactl("get-default-sink") == std::string(kNullSink) + "\n" &&
            Pactl("get-default-source") == std::string(kSineSource) + "\n") {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    failure_ = "the defaults did not take: " + Pactl("info");
    return false;
}

std::string PulseServer::Logs() const {
    std::string text = failure_.empty() ? "" : failure_ + "\n";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        if (entry.path().extension() != ".log") continue;
        std::ifstream in(entry.path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        text += "--- " + entry.path().filename().string() + "\n";
        for (std::size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i) {
            text += lines[i] + "\n";
        }
    }
    return text;
}

bool PulseServer::ServerAlive() const {
    for (const pid_t pid : processes_) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
    }
    return !processes_.empty();
}

bool PulseServer::WaitUntilAnswering() {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
        if (!ServerAlive()) {
            failure_ = "the server ended at start";
            return false;
        }
        if (PactlOk("info")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    failure_ = "the server did not answer within 15 s";
    return false;
}

void PulseServer::EndAll(int signal) {
    // The PulseAudio service goes first, the bus last.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
        if (signal == SIGKILL) {
            kill(*it, SIGKILL);
            WaitFor(*it, std::chrono::seconds(10));
        } else {
            EndProcess(*it, signal, std::chrono::seconds(5));
        }
    }
    processes_.clear();
}

void PulseServer::EndTone(ToneSource& tone) {
    if (tone.feeder > 0) EndProcess(tone.feeder, SIGKILL, std::chrono::seconds(5));
    tone.feeder = -1;
}

void PulseServer::Kill() {
    EndAll(SIGKILL);
    for (auto& [name, tone] : tones_) EndTone(tone);
    tones_.clear();
}

bool PulseServer::Restart() {
    if (folder_.empty() || !processes_.empty()) return false;
    return Launch() && SetUpDevices();
}

bool PulseServer::Pause() {
    bool ok = !processes_.empty();
    for (const pid_t pid : processes_) ok = kill(pid, SIGSTOP) == 0 && ok;
    return ok;
}

bool PulseServer::Resume() {
    bool ok = !processes_.empty();
    for (const pid_t pid : processes_) ok = kill(pid, SIGCONT) == 0 && ok;
    return ok;
}

bool PulseServer::AddToneSource(const std::string& name, double frequency, const std::string& description) {
    if (tones_.count(name) != 0 || HasSource(name)) return false;
    // A device plugged in again is the same device: the same pipe, so the same description. The
    // module makes the pipe itself (PulseAudio's refuses one that exists, left by a killed server).
    const std::string fifo = folder_ + "/" + name + ".fifo";
    unlink(fifo.c_str());
    std::string module = Pactl("load-module module-pipe-source source_name=" + name + " file=" + fifo +
                               " format=s16le rate=48000 channels=2" +
                               (description.empty() ? "" : " source_properties=device.description=" + description));
    while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) module.pop_back();
    if (module.empty()) {
        // A pactl whose answer was lost may have loaded it all the same.
        std::istringstream modules(Pactl("list short modules"));
        for (std::string line; std::getline(modules, line);) {
            if (line.find("source_name=" + name + " ") != std::string::npos) module = line.substr(0, line.find('\t'));
        }
    }
    if (module.empty()) return false;
    ToneSource tone{module, StartToneFeeder(fifo, frequency)};
    tones_[name] = tone;
    if (tone.feeder < 0) return false;
    return WaitUntil([&] { return HasSource(name); }, std::chrono::seconds(10));
}

bool PulseServer::RemoveSource(const std::string& name) {
    const auto found = tones_.find(name);
    if (found == tones_.end()) return false;
    PactlOk("unload-module " + found->second.module);
    EndTone(found->second);
    tones_.erase(found);
    // Unloading a module that does not exist succeeds on some servers without doing anything, and a
    // pactl whose answer was lost may have unloaded it all the same: what counts is that the source
    // is no longer listed.
    return WaitUntil([&] { return !HasSource(name); }, std::chrono::seconds(10));
}

bool PulseServer::HasSource(const std::string& name) const { return !SourceIndex(name).empty(); }

std::string PulseServer::SourceIndex(const std::string& name) const {
    std::istringstream sources(Pactl("list short sources"));
    for (std::string line; std::getline(sources, line);) {
        std::istringstream fields(line);
        std::string index, listed;
        fields >> index >> listed;
        if (listed == name) return index;
    }
    return "";
}

namespace {

// pactl's own connection to the server can fail on a loaded machine ("Connection terminated",
// "Timeout") before the command reached the server; such a run is tried again, a failure of the
// command itself is not.
bool ConnectionFailed(const std::string& errors) {
    return errors.find("Connection") != std::string::npos || errors.find("Timeout") != std::string::npos;
}

std::string ReadAndRemove(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    unlink(path.c_str());
    return text.str();
}

}  // namespace

PulseServer::PactlRun PulseServer::RunPactl(const std::string& args) const {
    static std::atomic<unsigned> runs{0};
    PactlRun run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string errors = folder_ + "/pactl-" + std::to_string(getpid()) + "-" + std::to_string(++runs) + ".err";
        const std::string command =
            "pactl --server=" + Quoted("unix:" + Socket()) + " " + args + " 2>" + Quoted(errors);
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return run;
        run.out.clear();
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
        const int status = pclose(pipe);
        run.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const std::string said = ReadAndRemove(errors);
        if (run.ok || !ConnectionFailed(said)) return run;
    }
    return run;
}

std::string PulseServer::Pactl(const std::string& args) const {
    return RunPactl(args).out;
}

bool PulseServer::PactlOk(const std::string& args) const { return RunPactl(args).ok; }

bool PulseServer::MonitorRecording::Stop() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGINT);  // parecord finishes the file's header on SIGINT
    int status = WaitFor(pid_, std::chrono::seconds(10));
    if (status == -1) {
        kill(pid_, SIGKILL);
        WaitFor(pid_, std::chrono::seconds(10));
    }
    pid_ = -1;
    return status != -1 && (WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT));
}

std::unique_ptr<PulseServer::MonitorRecording> PulseServer::RecordMonitor(
    const std::string& wavPath) const {
    // The monitor's source index, to see parecord's stream appear on it.
    const std::string monitorIndex = SourceIndex(kNullMonitor);
    if (monitorIndex.empty()) return nullptr;

    const pid_t pid = Spawn({"parecord", "--server=unix:" + Socket(),
                             std::string("--device=") + kNullMonitor, "--file-format=wav",
                             "--latency-msec=50", wavPath},
                            folder_ + "/parecord.log");
    if (pid < 0) return nullptr;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        std::istringstream outputs(Pactl("list short source-outputs"));
        for (std::string line; std::getline(outputs, line);) {
            std::istringstream fields(line);
            std::string index, source;
            fields >> index >> source;
            if (source == monitorIndex) return std::make_unique<MonitorRecording>(pid);
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return nullptr;  // parecord gave up
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EndProcess(pid, SIGKILL, std::chrono::seconds(10));
    return nullptr;
}

bool PulseServer::RecordMonitorFor(double seconds, const std::string& wavPath) const {
    auto recording = RecordMonitor(wavPath);
    if (!recording) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return recording->Stop();
}

bool PulseServer::PlayFile(const std::string& path) const {
    const pid_t pid = Spawn({"paplay", "--server=unix:" + Socket(), path}, folder_ + "/paplay.log");
    if (pid < 0) return false;
    int status = WaitFor(pid, std::chrono::seconds(120));
    if (status == -1) {
        kill(pid, SIGKILL);
        WaitFor(pid, std::chrono::seconds(10));
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace pelvaro::test
