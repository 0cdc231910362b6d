#pragma once
// The real tolvad program, started for a system test or the load client on
// a free loopback port with a data directory and an installation directory
// of its own (in a new temporary directory, removed at the end), with an
// environment the caller chooses (nothing is inherited but PATH), its
// standard output and error kept in files. The caller talks to it over TCP,
// stops it, kills it, and reads how it ended.
//
// Header only, and needing none of the server's libraries: the data
// directory's server options are written as scripts/serve writes them, so
// the administration client's tests use it too. tests/support/TolvadServer.h
// adds the helpers that use the server's own writers and readers.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackPort.h"

namespace systemtest {

using testsupport::freeLoopbackPort;
using testsupport::listening;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Writes the server options of a data directory as one plain token stream,
// as scripts/serve writes them (values hold no angle brackets).
inline void writeSettingsText(const std::string& dataDir, const std::map<std::string, std::string>& options) {
    char date[64] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &local);
    std::string text = std::string("TXTDATA Version:9, Build:97832 server_settings ") + date + "\n";
    for (const auto& [name, value] : options) text += "<OptionName <" + name + "> > <OptionVal <" + value + "> > \n";
    const std::string temporary = dataDir + "/.server_settings.tmp";
    writeFile(temporary, text);
    std::filesystem::rename(temporary, dataDir + "/server_settings.dtc");
}

// How the program ended.
struct Ending {
    bool exited = false;
    int status = -1;
    bool signalled = false;
    int signal = 0;
};

class TolvadServer {
public:
    // The program at `program`, with a data directory holding the options a
    // fresh database needs, an installation directory, and a free port.
    explicit TolvadServer(const std::string& program)
        : program(std::filesystem::absolute(program).string()), port(freeLoopbackPort()) {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/tolvad-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        top = pattern;
        std::filesystem::create_directories(dataDir());
        std::filesystem::create_directories(homeDir());
        placeArchivePrograms();
        writeSettingsText(dataDir(), {{"dataFormatVersion", "9"}});
    }
    ~TolvadServer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait(10);
        }
        std::error_code ignored;
        std::filesystem::remove_all(top, ignored);
    }
    TolvadServer(const TolvadServer&) = delete;
    TolvadServer& operator=(const TolvadServer&) = delete;

    std::string dataDir() const { return top + "/data"; }
    std::string homeDir() const { return top + "/home"; }
    // The installation's etc/zip and etc/unzip are the built programs
    // (linked from the build's etc/), where the build is known.
    std::string programsDir() const { return homeDir() + "/etc"; }
    std::string outFile() const { return top + "/stdout"; }
    std::string errFile() const { return top + "/stderr"; }

    // The environment of the next start: the installation directory, the
    // data directory and the port, unless the test removes or changes them.
    std::map<std::string, std::string> environment() const {
        return {{"TOLVAHOME", homeDir()},
                {"TOLVASERVERDATA", dataDir()},
                {"TOLVAPORTNUMBER", std::to_string(port)},
                {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"}};
    }

    // Starts the program with those arguments and that environment.
    void start(const std::vector<std::string>& args = {}) { start(args, environment()); }
    void start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        if (pid > 0) throw std::logic_error("already started");
        std::vector<std::string> argvText{program};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<std::string> envText;
        for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
        std::vector<char*> argv;
        for (std::string& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = outFile();
        const std::string err = errFile();
        const char* topText = top.c_str();
        pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int nullFd = ::open("/dev/null", O_RDONLY);
            ::dup2(nullFd, 0);
            ::dup2(outFd, 1);
            ::dup2(errFd, 2);
            ::chdir(topText);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ending = Ending();
    }

    // Waits until the server accepts connections; false when it ended first
    // or did not within `seconds`.
    bool waitListening(int seconds = 30) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (!running()) return false;
            if (listening(port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Starts it and waits until it listens; throws when it does not.
    void startServing(const std::vector<std::string>& args = {}) {
        start(args);
        if (!waitListening()) {
            throw std::runtime_error("tolvad did not start: " + readFile(errFile()) + logText());
        }
    }

    bool running() {
        if (pid <= 0) return false;
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == 0) return true;
        record(status);
        return false;
    }

    // Waits for the program to end, at most `seconds`; kills it after that.
    Ending wait(int seconds = 30) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (running()) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid, SIGKILL);
                int status = 0;
                ::waitpid(pid, &status, 0);
                record(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ending;
    }

    void kill(int signal) {
        if (pid > 0) ::kill(pid, signal);
    }

    // The peak resident memory of the running program in KiB ("VmHWM").
    long peakMemoryKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
        }
        return -1;
    }

    // Everything the program wrote to standard error.
    std::string errText() const { return readFile(errFile()); }
    // The text of every log file in the data directory's "logfiles".
    std::string logText() const {
        std::string text;
        const std::string logs = dataDir() + "/logfiles";
        std::error_code ignored;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(logs, ignored)) {
            names.push_back(entry.path().string());
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) text += readFile(name);
        return text;
    }

    const std::string program;
    const unsigned short port;
    pid_t pid = -1;
    Ending ending;

private:
    void placeArchivePrograms() {
        std::filesystem::create_directories(programsDir());
#ifdef TOLVA_BINARY_DIR
        for (const char* name : {"zip", "unzip"}) {
            std::error_code ignored;
            std::filesystem::create_symlink(std::string(TOLVA_BINARY_DIR) + "/etc/" + name,
                                            programsDir() + "/" + name, ignored);
        }
#endif
    }

    void record(int status) {
        ending.exited = WIFEXITED(status);
        ending.status = ending.exited ? WEXITSTATUS(status) : -1;
        ending.signalled = WIFSIGNALED(status);
        ending.signal = ending.signalled ? WTERMSIG(status) : 0;
        pid = -1;
    }

    std::string top;  // the temporary directory of this server
};

}  // namespace systemtest
