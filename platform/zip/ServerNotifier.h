#pragma once
// The way back from the installation's zip and unzip programs to the server
// that started them: the connect-back text of their command line, the
// connection to the server's port on the loopback address (TLS with the key
// ring the text names, dialled as "localhost", the name the server's
// certificate must then carry), and the notification packets they send ("N"/"P" progress,
// "N"/"C" failure). The server answers none of them.
//
// The connect-back text is one of:
//   "<port>"                                     plain connection
//   "0"                                          no connection at all
//   "<ring>,<stash>,<label>,<answer>,<port>"     TLS; the first three in
//                                                upper-case hexadecimal of
//                                                their bytes
// The answer goes with every progress packet; it is never printed.
#include <memory>
#include <string>

class IPC;

namespace archiveprograms {

class ServerNotifier {
public:
    ServerNotifier() = default;
    ~ServerNotifier();
    ServerNotifier(const ServerNotifier&) = delete;
    ServerNotifier& operator=(const ServerNotifier&) = delete;

    // Reads the connect-back text and the waiting connection's id; false
    // for a text of another form.
    bool parse(const std::string& connectBack, const std::string& connectionId);
    // Connects (nothing for "0"); an empty text, or why it failed.
    std::string connect();
    // "N"/"P" with the count of files done; false when it was not sent.
    bool progress(int filesDone);
    // "N"/"C" with the failure text (never empty).
    bool failed(const std::string& failure);

private:
    bool send(char type, const std::string& text, int count);

    bool none = false;
    bool secure = false;
    unsigned short port = 0;
    int waitingId = 0;
    std::string keyRing;
    std::string stash;
    std::string label;
    std::string answer;
    IPC* ipc = nullptr;
};

// The program's main: closes every descriptor above standard error that it
// inherited, then runs `run`; an exception is reported on standard error
// under the program's name and is a failure (exit status 1).
int runArchiveProgram(const char* name, int (*run)(int argc, char** argv), int argc, char** argv);

// Opens a file the server made for the program (a temporary file), without
// following a link; -1 when it cannot.
int openServerFile(const std::string& path, int flags);

// The whole content of such a file, at most `limit` bytes; false when it
// cannot be read or is longer.
bool readServerFile(const std::string& path, std::size_t limit, std::string& content);
// Replaces its content; false on failure.
bool writeServerFile(const std::string& path, const std::string& content);

}  // namespace archiveprograms
