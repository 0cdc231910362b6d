#pragma once
// A small HTTP server on 127.0.0.1 for tests: it answers GET requests for the
// paths it was given with their bodies, and 404 for any other; in silent
// mode it accepts connections and never answers. It runs on a thread of its
// own until the object ends.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TinyHttpServer {
public:
    TinyHttpServer();
    ~TinyHttpServer();
    TinyHttpServer(const TinyHttpServer&) = delete;
    TinyHttpServer& operator=(const TinyHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path
    std::string url(const std::string& path) const;
    void serve(const std::string& path, const std::string& body);
    void forget(const std::string& path);
    void setSilent(bool silent) { silent_ = silent; }
    // Connections accepted so far; each carries one request.
    int requests() const { return requests_; }

private:
    void run();
    void answer(int fd);

    int listener_ = -1;
    int port_ = 0;
    int stopPipe_[2] = {-1, -1};
    std::atomic<bool> silent_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::map<std::string, std::string> bodies_;
    std::vector<int> heldOpen_;
    std::thread thread_;
};

}  // namespace testsupport
