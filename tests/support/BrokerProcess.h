#pragma once
// A private message broker (the Debian ActiveMQ package) for the tests and
// benchmarks that need a real one: its own configuration folder in a new
// temporary directory, one "auto" connector (OpenWire and STOMP on one port)
// on 127.0.0.1 and a free loopback port, persistence and JMX off. It runs in
// the foreground as a child of this process, which waits until the port
// accepts connections (at most 30 seconds), and stops it with SIGTERM, then
// SIGKILL when it has not ended after a bounded wait. The child also gets
// SIGKILL when this process dies, so a crashed test leaves no broker behind.
//
// One broker per test program: BrokerProcess::shared() starts it on first
// use and stops it at exit. A test that stops and restarts a broker makes
// its own. Header only, so that the benchmarks use it too.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackPort.h"

namespace testsupport {

class BrokerProcess {
public:
    static constexpr int StartSeconds = 30;
    static constexpr int StopSeconds = 15;

    // Starts a broker and waits until it accepts connections; throws with
    // its output when it does not.
    BrokerProcess() : port_(freeLoopbackPort()) {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/tolva-broker-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        std::filesystem::create_directories(dir_ + "/conf");
        std::filesystem::create_directories(dir_ + "/data");
        writeText(dir_ + "/conf/activemq.xml", configuration());
        writeText(dir_ + "/conf/log4j.properties",
                  "log4j.rootLogger=WARN, out\n"
                  "log4j.appender.out=org.apache.log4j.ConsoleAppender\n"
                  "log4j.appender.out.layout=org.apache.log4j.PatternLayout\n"
                  "log4j.appender.out.layout.ConversionPattern=%-5p %c{1} - %m%n\n");
        start();
    }
    ~BrokerProcess() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    BrokerProcess(const BrokerProcess&) = delete;
    BrokerProcess& operator=(const BrokerProcess&) = delete;

    // The test program's broker, started on first use, stopped at exit.
    static BrokerProcess& shared() {
        static BrokerProcess broker;
        return broker;
    }

    unsigned short port() const { return port_; }
    // "tcp://127.0.0.1:PORT", the form the broker layer takes.
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

    // Starts it again on the same port after stop().
    void start() {
        if (pid_ > 0) return;
        const std::string log = dir_ + "/broker.log";
        std::vector<std::string> args = {"java",
                                         "-Xmx256m",
                                         "-Dactivemq.home=/usr/share/activemq",
                                         "-Dactivemq.base=" + dir_,
                                         "-Dactivemq.conf=" + dir_ + "/conf",
                                         "-Dactivemq.data=" + dir_ + "/data",
                                         "-Dlog4j.configuration=file:" + dir_ + "/conf/log4j.properties",
                                         "-jar",
                                         "/usr/share/activemq/bin/activemq.jar",
                                         "start",
                                         "xbean:file:" + dir_ + "/conf/activemq.xml"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int none = ::open("/dev/null", O_RDONLY);
            ::dup2(none, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execvp("java", argv.data());
            ::_exit(127);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(StartSeconds);
        while (std::chrono::steady_clock::now() < end) {
            if (!running()) throw std::runtime_error("the broker ended at start: " + output());
            if (listening(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
        throw std::runtime_error("the broker did not listen within 30 seconds: " + output());
    }

    // SIGTERM, then SIGKILL after StopSeconds; waits for the end.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(StopSeconds);
        while (running() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }

    // What the broker wrote to its standard output and error.
    std::string output() const {
        std::ifstream in(dir_ + "/broker.log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string configuration() const {
        return "<beans xmlns=\"http://www.springframework.org/schema/beans\"\n"
               "  xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
               "  xsi:schemaLocation=\"http://www.springframework.org/schema/beans "
               "http://www.springframework.org/schema/beans/spring-beans-2.0.xsd "
               "http://activemq.apache.org/schema/core http://activemq.apache.org/schema/core/activemq-core.xsd\">\n"
               "  <broker xmlns=\"http://activemq.apache.org/schema/core\" brokerName=\"tolva-test\"\n"
               "          useJmx=\"false\" persistent=\"false\" dataDirectory=\"" +
               dir_ + "/data\">\n"
               "    <managementContext><managementContext createConnector=\"false\"/></managementContext>\n"
               "    <transportConnectors>\n"
               "      <transportConnector name=\"auto\" uri=\"auto://127.0.0.1:" +
               std::to_string(port_) +
               "?transport.tcpNoDelay=true\"/>\n"
               "    </transportConnectors>\n"
               "  </broker>\n"
               "</beans>\n";
    }

    static void writeText(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path);
    }

    unsigned short port_;
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace testsupport
