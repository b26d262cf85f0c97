#include "PulseServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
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

}  // namespace

bool PulseServer::Available() {
    for (const char* program : {"pulseaudio", "pactl", "parecord", "paplay"}) {
        if (!OnPath(program)) return false;
    }
    return true;
}

PulseServer::~PulseServer() {
    if (daemon_ > 0) EndProcess(daemon_, SIGTERM, std::chrono::seconds(5));
    if (!folder_.empty()) {
        unsetenv("PULSE_SERVER");
        unsetenv("PULSE_CLIENTCONFIG");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool PulseServer::Start() {
    if (daemon_ > 0) return false;
    std::string pattern = (std::filesystem::temp_directory_path() / "pelvaro-pulse-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    folder_ = pattern;
    std::filesystem::create_directories(folder_ + "/runtime");
    std::filesystem::create_directories(folder_ + "/state");
    {
        std::ofstream script(folder_ + "/default.pa");
        script << "load-module module-native-protocol-unix socket=" << Socket()
               << " auth-anonymous=1\n"
               << "load-module module-null-sink sink_name=" << kNullSink << "\n"
               << "load-module module-sine-source source_name=" << kSineSource
               << " rate=48000 frequency=" << static_cast<int>(kSineFrequency) << "\n"
               << "set-default-sink " << kNullSink << "\n"
               << "set-default-source " << kSineSource << "\n";
        std::ofstream client(folder_ + "/client.conf");
        client << "autospawn = no\n";
        if (!script || !client) return false;
    }

    // Everything the child needs is prepared here: between fork and exec only async-signal-safe
    // calls are made, since library threads of the test may hold locks at the moment of the fork.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        const std::string name = variable.substr(0, variable.find('='));
        if (name != "HOME" && name != "XDG_RUNTIME_DIR" && name != "PULSE_RUNTIME_PATH" &&
            name != "PULSE_STATE_PATH" && name != "PULSE_CLIENTCONFIG" && name != "PULSE_SERVER") {
            environment.push_back(variable);
        }
    }
    environment.push_back("HOME=" + folder_);
    environment.push_back("XDG_RUNTIME_DIR=" + folder_ + "/runtime");
    environment.push_back("PULSE_RUNTIME_PATH=" + folder_ + "/runtime");
    environment.push_back("PULSE_STATE_PATH=" + folder_ + "/state");
    environment.push_back("PULSE_CLIENTCONFIG=" + folder_ + "/client.conf");
    daemon_ = Spawn({"pulseaudio", "-n", "-F", folder_ + "/default.pa", "--daemonize=no",
                     "--exit-idle-time=-1", "--disable-shm=yes"},
                    folder_ + "/pulseaudio.log", &environment, folder_.c_str());
    if (daemon_ < 0) return false;

    setenv("PULSE_SERVER", ("unix:" + Socket()).c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (folder_ + "/client.conf").c_str(), 1);
    return WaitUntilAnswering();
}

bool PulseServer::WaitUntilAnswering() const {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(daemon_, &status, WNOHANG) == daemon_) return false;  // the daemon gave up
        if (PactlOk("info")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void PulseServer::Kill() {
    if (daemon_ <= 0) return;
    kill(daemon_, SIGKILL);
    WaitFor(daemon_, std::chrono::seconds(10));
    daemon_ = -1;
}

std::string PulseServer::Pactl(const std::string& args) const {
    const std::string command = "pactl --server=" + Quoted("unix:" + Socket()) + " " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
}

bool PulseServer::PactlOk(const std::string& args) const {
    const std::string command =
        "pactl --server=" + Quoted("unix:" + Socket()) + " " + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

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
    std::string monitorIndex;
    std::istringstream sources(Pactl("list short sources"));
    for (std::string line; std::getline(sources, line);) {
        std::istringstream fields(line);
        std::string index, name;
        fields >> index >> name;
        if (name == kNullMonitor) monitorIndex = index;
    }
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
