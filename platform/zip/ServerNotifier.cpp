// The zip and unzip programs' connection back to the server.
#include "platform/zip/ServerNotifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "database/Packet.h"
#include "database/PacketWire.h"
#include "general/IPC.h"
#include "general/NumberText.h"
#include "general/SslConfiguration.h"
#include "general/SslEnvFactory.h"

namespace archiveprograms {

namespace {

// The longest connect-back text the server writes.
constexpr std::size_t MaxConnectBackLength = 999;

// Empty fields are kept, so the number of parts is the number of separators plus one: "a,,b" gives
// three and an empty text gives one. parse() relies on that count.
std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        const auto at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

// The bytes of an upper-case hexadecimal text; false for another text.
bool fromHex(const std::string& hex, std::string& bytes) {
    if (hex.size() % 2 != 0) return false;
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexValue(hex[i]);
        const int low = hexValue(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        // "2F" gives 2 * 16 + 15 = 47, the character "/".
        bytes += static_cast<char>(high * 16 + low);
    }
    // The results are later passed on as C strings, which a NUL would cut short. An empty text
    // passes and gives no bytes.
    return bytes.find('\0') == std::string::npos;
}

bool portNumber(const std::string& text, unsigned short& port) {
    int value = 0;
    // The range is checked before the narrowing, where 65536 would become 0.
    if (!strtoint(text.c_str(), &value) || value <= 0 || value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

}  // namespace

ServerNotifier::~ServerNotifier() {
    // The connection goes before the TLS environments it was opened on.
    ipcDeleteAndNull(&ipc);
    if (secure) SSL::SslEnvFactory::reset();
}

// Must succeed before connect(). Three forms are taken: "0" for no connection, a lone port for a
// plain one, and five comma-separated fields for a secure one: key ring, stash and label in
// hexadecimal, the answer, the port. A false result can leave some fields already set.
bool ServerNotifier::parse(const std::string& connectBack, const std::string& connectionId) {
    if (connectBack.size() > MaxConnectBackLength || !strtoint(connectionId.c_str(), &waitingId)) return false;
    // Tested first, since portNumber() would refuse 0.
    if (connectBack == "0") {
        none = true;
        return true;
    }
    const std::vector<std::string> parts = splitAt(connectBack, ',');
    if (parts.size() == 1) return portNumber(parts[0], port);
    if (parts.size() != 5) return false;
    secure = true;
    answer = parts[3];
    return fromHex(parts[0], keyRing) && fromHex(parts[1], stash) && fromHex(parts[2], label) && !answer.empty() &&
           portNumber(parts[4], port);
}

std::string ServerNotifier::connect() {
    // Counts as success although nothing is dialled; send() returns false as long as ipc is null.
    if (none) return std::string();
    SSL::SslEnvFactory* factory = nullptr;
    if (secure) {
        try {
            const std::string::size_type slash = keyRing.rfind('/');
            // "/srv/keys/ring" gives "/srv/keys"; a bare "ring" gives the current folder.
            const std::string folder = slash == std::string::npos ? "." : keyRing.substr(0, slash);
            auto* configuration = new SSL::SslConfiguration(folder.c_str(), nullptr, keyRing.c_str(), label.c_str(),
                                                            nullptr, nullptr, false, false, nullptr, false, false,
                                                            nullptr);
            configuration->setStashFileName(stash);
            SSL::SslEnvFactory::registerConfiguration(configuration);
            configuration->validConfiguration();
            // The instance is fetched only after the environments are started. A standard
            // exception from any of these steps becomes the returned text, and no socket is
            // dialled.
            SSL::SslEnvFactory::startEnvironments();
            factory = SSL::SslEnvFactory::getInstance();
        } catch (const std::exception& problem) {
            return problem.what();
        }
    }
    // A secure connection dials the loopback by name: the client checks the
    // name against the server certificate's common name.
    if (const char* failure = ipcClientSocket(factory, port, secure ? "localhost" : "127.0.0.1", &ipc)) return failure;
    return std::string();
}

// A 'P' packet carries the waiting id, the count and, when secure, the answer; text is ignored.
// Other types carry the text first and then the waiting id, and count is ignored.
bool ServerNotifier::send(char type, const std::string& text, int count) {
    if (ipc == nullptr) return false;
    // Must equal the number of arguments added below for the same type and mode.
    const unsigned arguments = type == 'P' ? (secure ? 3 : 2) : 2;
    TolvadProtocol::PacketPtr packet(TolvadProtocol::dbp_returnPacket('N', type, '0', '0', 0, 0, arguments));
    if (!packet) return false;
    packet->connId = -1;
    bool filled;
    if (type == 'P') {
        filled = TolvadProtocol::dbp_addIntegerArg(packet.get(), waitingId) &&
                 TolvadProtocol::dbp_addIntegerArg(packet.get(), count) &&
                 (!secure || TolvadProtocol::dbp_addStringArg(packet.get(), answer.c_str()));
    } else {
        filled = TolvadProtocol::dbp_addStringArg(packet.get(), text.c_str()) &&
                 TolvadProtocol::dbp_addIntegerArg(packet.get(), waitingId);
    }
    // A packet with an argument that could not be added is not sent. dbp_sendPacket gives null for
    // success.
    return filled && TolvadProtocol::dbp_sendPacket(packet.get(), ipc) == nullptr;
}

bool ServerNotifier::progress(int filesDone) { return send('P', std::string(), filesDone); }

bool ServerNotifier::failed(const std::string& failure) {
    // The server gets a non-empty text even when the caller has none.
    return send('C', failure.empty() ? std::string("failed") : failure, 0);
}

namespace {

void closeInheritedDescriptors() {
    // Collected first and closed afterwards, because closing during the walk would change the
    // folder being read.
    std::vector<int> open;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(folder);
        while (struct dirent* entry = ::readdir(folder)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            // The end check drops "." and "..", which are not numbers. Descriptors 0 to 2 stay
            // open, and the folder's own is left to closedir.
            if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own && fd <= INT_MAX) {
                open.push_back(static_cast<int>(fd));
            }
        }
        ::closedir(folder);
    } else {
        // Used when /proc cannot be read: each number from 3 up to the limit is tried, or 3 to
        // 1023 when the system names no limit. Closing a number that is not open merely fails.
        const long limit = ::sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) open.push_back(static_cast<int>(fd));
    }
    for (int fd : open) ::close(fd);
}

}  // namespace

int runArchiveProgram(const char* name, int (*run)(int argc, char** argv), int argc, char** argv) {
    // Has to come before run(), since it would also close whatever the program had opened itself.
    closeInheritedDescriptors();
    try {
        return run(argc, argv);
    } catch (const std::exception& problem) {
        std::fprintf(stderr, "%s: %s\n", name, problem.what());
        return 1;
    }
}

int openServerFile(const std::string& path, int flags) {
    // No mode is passed, so flags must not contain O_CREAT. O_NOFOLLOW refuses a link only as the
    // last part of the path, not in the folders leading to it.
    return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
}

bool readServerFile(const std::string& path, std::size_t limit, std::string& content) {
    const int fd = openServerFile(path, O_RDONLY);
    if (fd < 0) return false;
    struct stat info;
    // Anything but a regular file skips the loop and gives false with empty content.
    bool fine = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    content.clear();
    char buffer[8192];
    while (fine) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fine = false;
        if (got <= 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        // Exactly limit bytes still pass. The check follows each block, so content can exceed the
        // limit by at most one buffer before the loop stops, and after a false result it may hold
        // part of the file.
        if (content.size() > limit) fine = false;
    }
    ::close(fd);
    return fine;
}

bool writeServerFile(const std::string& path, const std::string& content) {
    // The file must already exist. It is emptied on opening, so a write that fails later leaves it
    // shortened, not with its former content.
    const int fd = openServerFile(path, O_WRONLY | O_TRUNC);
    if (fd < 0) return false;
    const char* bytes = content.data();
    std::size_t left = content.size();
    bool fine = true;
    while (left > 0) {
        const ssize_t put = ::write(fd, bytes, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            fine = false;
            break;
        }
        bytes += put;
        left -= static_cast<std::size_t>(put);
    }
    // The close stands first so that it runs even after a failed write; an error it reports also
    // makes the result false.
    return ::close(fd) == 0 && fine;
}

}  // namespace archiveprograms
