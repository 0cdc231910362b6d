// Claiming the data directory for one server.
#include "server/DataDirectoryClaim.h"

#include "database/TokenKeywords.h"
#include "database/TokenStream.h"
#include "general/Buffer.h"
#include "general/Date.h"
#include "general/DateText.h"
#include "general/IPC.h"
#include "general/InternedStrings.h"
#include "general/StringFunctions.h"
#include "general/TcpProbe.h"
#include "general/UserFileOperations.h"
#include "server/ControlFiles.h"
#include "server/TolvadMessages.h"

#include <sys/stat.h>

#include <string>
#include <utility>

namespace TolvadProtocol {

namespace {

constexpr const char* UnknownValue = "Unknown";
constexpr const char* LoopbackAddress = "127.0.0.1";

// The defaults stay for elements the file lacks, so a refusal can still be worded from an
// incomplete claim.
struct Claim {
    std::string host = UnknownValue;
    int port = 0;
    std::string day = UnknownValue;
};

// The claim this run wrote last: the file it put in place and what it says.
struct WrittenClaim {
    bool written = false;
    bool madeAnew = false;  // the directory had no claim before
    dev_t device = 0;
    ino_t inode = 0;
    Claim claim;
};

WrittenClaim& ownClaim() {
    static WrittenClaim claim;
    return claim;
}

// The string of the element when it is the next one.
void readStringElement(const char* keyword, std::string& value) {
    if (!get_token(keyword)) return;
    HeapText text(get_string_no_string_table());
    if (text) value = text.get();
    get_token(T_EndToken);
}

// Needs the claim's token stream to be current and leaves closing it to the caller. The elements
// are taken in the order db_exclusive_write puts them.
Claim readClaim() {
    Claim claim;
    if (is_token(T_ServHost)) readStringElement(T_ServHost, claim.host);
    if (is_token(T_ServPort)) {
        get_token(T_ServPort);
        claim.port = get_integer();
        get_token(T_EndToken);
    }
    if (is_token(T_Date)) readStringElement(T_Date, claim.day);
    return claim;
}

const char* refusal(const Claim& claim) {
    std::string text;
    StringSprl(text, Error_DatabaseLocked__d_s_s_Mess_EN_PRIVATE, claim.port, claim.host.c_str(), claim.day.c_str());
    return Str_Save_Ex(nullptr, text.c_str());
}

// The claim names this host, whose server listens on every address: when
// the host's own name does not resolve, the loopback address still reaches
// a live owner, which must never be taken for a stale one.
bool ownerAnswers(const char* host, int port) {
    if (anotherServerRunningAt(host, port)) return true;
    InternedString address(const_cast<char*>(ipcAddr(host)));
    // The loopback is tried only when the name gives no address; a host that resolves but does not
    // answer counts as gone.
    return !address.get() && anotherServerRunningAt(LoopbackAddress, port);
}

}  // namespace

// One lock spans the reading, the probe and the writing, so two servers starting together cannot
// both find the directory free.
const char* db_exclusive_attempt(const char* host, int port) {
    ControlFileLock lock(DB_serv_file);
    if (lock.failure()) return lock.failure();
    if (const char* missing = openControlFile(DB_serv_file)) {
        Str_Delete_Ex(nullptr, missing);  // no claim yet
        const char* failure = db_exclusive_write(host, port);
        // Set after the write, because db_exclusive_write resets the whole record.
        if (failure == nullptr) ownClaim().madeAnew = true;
        return failure;
    }
    Claim claim = readClaim();
    // The reading stream is closed before db_exclusive_write makes its own stream current.
    token_close();

    bool ours = claim.port == port && claim.host == (host ? host : "");
    // A foreign claim is refused without a probe: with 7000 on alpha in the file, a start for 7001
    // on alpha fails even if nothing answers on 7000.
    if (!ours || ownerAnswers(host, port)) return refusal(claim);
    // A takeover leaves madeAnew false, so db_exclusive_release will not delete this claim.
    return db_exclusive_write(host, port);
}

const char* db_exclusive_write(const char* host, int port) {
    date today;
    date_today(&today, false);
    std::string day;
    datetostr(day, &today);
    const char* failure = writeControlFile(DB_serv_file, DB_serv_file, DB_serv_file, DB_serv_file, [&] {
        put_token_string(1, T_ServHost, host);
        end_line();
        put_token_integer(1, T_ServPort, port);
        end_line();
        put_token_string(1, T_Date, day.c_str());
        end_line();
    });
    WrittenClaim& own = ownClaim();
    // Reset even when the write failed, so that no earlier claim's identity lingers and
    // db_exclusive_release then does nothing.
    own = WrittenClaim();
    struct stat written {};
    // Still under the caller's lock, so the inode read is that of the file just renamed into
    // place. If stat fails, the record stays blank and a release leaves the file alone.
    if (failure == nullptr && ::stat(controlFilePath(DB_serv_file).c_str(), &written) == 0) {
        own.written = true;
        own.device = written.st_dev;
        own.inode = written.st_ino;
        own.claim = {host ? host : "", port, day};
    }
    return failure;
}

const char* db_exclusive_quit() {
    // With the record blank, a later db_exclusive_release returns null without touching the file.
    ownClaim() = WrittenClaim();
    ControlFileLock lock(DB_serv_file);
    if (lock.failure()) return lock.failure();
    return sys_unix_delete_file(controlFilePath(DB_serv_file).c_str());
}

const char* db_exclusive_release() {
    // Taking the record out makes the release a one-time act: a second call finds it blank and
    // returns before locking.
    const WrittenClaim own = std::exchange(ownClaim(), WrittenClaim());
    if (!own.written || !own.madeAnew) return nullptr;
    ControlFileLock lock(DB_serv_file);
    if (lock.failure()) return lock.failure();
    const std::string path = controlFilePath(DB_serv_file);
    struct stat now {};
    // A missing or replaced file is no failure: there is nothing of this run's left to undo.
    if (::stat(path.c_str(), &now) != 0 || now.st_dev != own.device || now.st_ino != own.inode) return nullptr;
    if (const char* missing = openControlFile(DB_serv_file)) {
        Str_Delete_Ex(nullptr, missing);
        return nullptr;
    }
    const Claim found = readClaim();
    token_close();
    // The content is compared as well, because a file system may give a deleted file's inode
    // number to a new file.
    if (found.host != own.claim.host || found.port != own.claim.port || found.day != own.claim.day) return nullptr;
    return sys_unix_delete_file(path.c_str());
}

bool anotherServerRunningAt(const char* host, int port) {
    // Checked before the cast, which would wrap: 70000 would probe port 4464.
    if (port < 0 || port > 65535) return false;
    return tcpPortAnswers(host, static_cast<unsigned short>(port), ClaimProbeTimeoutMs);
}

}  // namespace TolvadProtocol
