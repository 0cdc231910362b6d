// The handler of the archive packets and the progress packet.
#include "server/ArchivePackets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/ArchiveRestore.h"
#include "database/DataDirectory.h"
#include "database/DatabaseMessages.h"
#include "database/Packet.h"
#include "general/Assertions.h"
#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
#include "security/ServerSecurityManager.h"
#include "security/SecurityMessages.h"
#include "server/PacketHandlers.h"
#include "server/Process.h"
#include "server/RequestArguments.h"
#include "server/RequestReplies.h"
#include "server/Sequencing.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

// Results of the archive commands ("C").
constexpr int CommandDirectoryExists = 1;
constexpr int CommandArchiveMissing = 2;
constexpr int CommandWorkDirectory = 3;
constexpr int CommandRemoved = 4;
constexpr int CommandComment = 5;
// Codes 101 and 102 travel in a success reply through commandReply, unlike the errors that go
// through fail, so a client can ask about the directory without losing its connection.
constexpr int CommandNoArchiveDirectory = 101;
constexpr int CommandNoDirectory = 102;
constexpr int CommandArchiveExists = 201;

// A failure text of the lower layers (interned, or a catalogue text that
// Str_Delete_Ex leaves alone), released when the holder ends.
struct FailureText : InternedString {
    explicit FailureText(const char* text) : InternedString(const_cast<char*>(text)) {}
};

// Ends the request with the failure: an "A"/"F" reply, nothing parked, and
// the text as the handler's result (which ends the connection).
const char* fail(const dbp_packet* request, const char* text, Process* process) {
    // serverProcessArchivePacket marks the connection PendingChild before a handler runs, so a
    // request that ends without a child has to take that mark back.
    process->clearPending();
    // A copy that outlives an interned original released by the caller.
    const char* kept = StrTab_Count(text) > 0 ? String_Database_Error_Mess_EN_PRIVATE : text;
    // The client gets the original text, but the handler's result is kept: for an interned text
    // that is the general database error, because the caller may release the original as soon as
    // this returns.
    serverReturnPacket(nullptr, request->packetClass, request->packetType, nullptr, text, 1, process);
    return kept;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool fileExists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// A symbolic link to a directory gives false, because lstat describes the link itself.
bool isDirectory(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The archive directory's client name ("/archives"); empty when none is
// configured.
std::string archiveDirectory() {
    if (db_archive_data_dir == nullptr) return std::string();
    // Outer slashes are stripped so that one leading slash can be put back: "//archives/" becomes
    // "/archives". A setting made of slashes alone ends up empty and counts as not configured,
    // which keeps the data directory itself from serving as the archive directory.
    std::string name = db_archive_data_dir;
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    while (!name.empty() && name.back() == '/') name.pop_back();
    return name.empty() ? std::string() : "/" + name;
}

// A name inside the archive directory, as "/<archive directory>/<name>",
// which must stay below it.
const char* archiveName(const std::string& name, PathAccess access, ClientPath& out) {
    const std::string folder = archiveDirectory();
    if (folder.empty()) return String_NoArchiveDirectory_Mess_EN_PRIVATE;
    if (const char* refusal = db_client_path((folder + "/" + name).c_str(), access, out)) return refusal;
    // The comparison includes the slash after the folder. With "/archives" it covers ten
    // characters, so "/archives2/a.zip" differs at the tenth and is refused, as is the folder's
    // own name without a trailing slash.
    if (out.name.compare(0, folder.size() + 1, folder + "/") != 0) return String_Invalid_path_Mess_EN_PRIVATE;
    // The last check's answer is the result: null when the name may be used, otherwise the refusal
    // text.
    return db_no_link_below_data_dir(out);
}

// A restore's target: changed, though the data directory itself (which
// holds the server's own files) is allowed.
const char* restoreTarget(const std::string& requested, ClientPath& out) {
    // The first call, with Read, is there to learn the resolved name. Only "/" is accepted on that
    // alone; for other targets the second call repeats the check with Change and its answer
    // counts.
    if (const char* refusal = db_client_path(requested.c_str(), PathAccess::Read, out)) return refusal;
    if (out.name == "/") return nullptr;
    return db_client_path(requested.c_str(), PathAccess::Change, out);
}

// True when the connection's user may archive. Otherwise `result` is what
// the handler returns: the refusal (answered), or null while the security
// service decides (the connection waits and the request runs again).
bool permitted(const dbp_packet* request, Process* process, const char*& result) {
    char* message = nullptr;
    if (ServerSecurity::ServerSecurityManager::getInstance().checkArchive(process, message)) return true;
    // Owns the monitor's text until the function ends, which is after fail has sent it.
    InternedString held(message);
    // Waiting is recognised by all three signs together: no text, the output wait state and the
    // access check pending. Any other negative answer is a refusal, with the access denied text
    // standing in for a missing or empty one.
    if (message == nullptr && process->state == PROC_WAIT_OUTPUT && process->pendingKind == PendingAccessCheck) {
        result = nullptr;
        return false;
    }
    result = fail(request, message != nullptr && *message != '\0' ? message : String_AccessDenied_Mess_EN_PRIVATE,
                  process);
    return false;
}

// Parks the reply and waits for the child.
const char* waitForChild(dbp_packet* reply, Process* process) {
    // A reply left from an earlier request is destroyed before its pointer is overwritten. From
    // here the connection owns the new reply, and sendParkedReply takes it back later.
    dbp_destroyPacket(process->childReply);
    process->childReply = reply;
    process->progressCount = 0;
    // Zero differs from a current clock value, so zipProgress can send the first progress packet
    // at once instead of waiting for the next second.
    process->lastProgressTime = 0;
    process->pendingKind = PendingChild;
    process->pendingData.childState = ChildWaiting;
    process->state = PROC_WAIT_CHILD;
    return nullptr;
}

// The success reply with its first argument; the child's end appends the
// two 64-bit values.
dbp_packet* replyWithName(const dbp_packet* request, const std::string& name) {
    // Room for three arguments is declared but only the first is added here. Null tells the caller
    // to fail the request before a child is started.
    dbp_packet* reply = dbp_successPacket(request, 3);
    if (reply != nullptr && !dbp_addStringArg(reply, name.c_str())) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return reply;
}

// Takes ownership of both the reply and the start result. A null started means the child is
// running and the reply gets parked; otherwise the reply is destroyed and the text is sent, then
// released.
const char* startedOrFailed(const dbp_packet* request, const char* started, dbp_packet* reply, Process* process) {
    if (started != nullptr) {
        dbp_destroyPacket(reply);
        FailureText held(started);
        return fail(request, held.get(), process);
    }
    return waitForChild(reply, process);
}

// "A", "B", "F", "G".
const char* archive(const dbp_packet* request, Process* process) {
    const char type = request->packetType;
    const bool server = type == 'B' || type == 'G';
    const bool partial = type == 'F' || type == 'G';
    // Folder and comment come first in all four types. "A" adds the exclusions; "B" the exclusions
    // and the archive name; "F" the inclusions and exclusions; "G" both of these and the archive
    // name. So the exclusions are argument 2 or 3, and the archive name is 3 for "B" and 4 for
    // "G".
    const char* kinds = type == 'A' ? "SSS" : type == 'G' ? "SSSSS" : "SSSS";
    if (!hasArguments(request, kinds)) return fail(request, String_Protocol_Argument_Error_Mess_EN_PRIVATE, process);
    const std::string comment = requestText(request, 1);
    const std::string included = partial ? requestText(request, 2) : std::string();
    std::string excluded = requestText(request, partial ? 3 : 2);
    // An empty argument selects the default patterns; it does not mean that nothing is excluded.
    if (excluded.empty()) excluded = DefaultExcludedPatterns;

    ClientPath directory;
    if (const char* refusal = db_client_path(requestText(request, 0).c_str(), PathAccess::Read, directory)) {
        return fail(request, refusal, process);
    }
    if (!isDirectory(directory.fullPath)) return fail(request, String_Invalid_path_Mess_EN_PRIVATE, process);
    ClientPath archivePath;
    if (server) {
        if (const char* refusal =
                db_client_path(requestText(request, partial ? 4 : 3).c_str(), PathAccess::Change, archivePath)) {
            return fail(request, refusal, process);
        }
    } else {
        // A new name of the data directory for the archive the client fetches.
        std::string name = std::string(db_data_dir) + "/arXXXXXX";
        // mkstemp fills in the six X characters in place and creates the file, which proves the
        // directory writable and the name unused. The file is closed and removed because only its
        // name is wanted.
        const int fd = ::mkstemp(name.data());
        if (fd < 0) return fail(request, String_Cannot_Create_Temporary_File_Mess_EN_PRIVATE, process);
        ::close(fd);
        ::unlink(name.c_str());
        // Cutting off the data directory gives the client name: with "/srv/data", the file
        // "/srv/data/arAb12Cd" becomes "/arAb12Cd.zip".
        const std::string relative = name.substr(std::strlen(db_data_dir)) + ".zip";
        if (const char* refusal = db_client_path(relative.c_str(), PathAccess::Change, archivePath)) {
            return fail(request, refusal, process);
        }
    }
    // While the security service decides, the handler returns here and later runs again from its
    // start. The steps above must therefore leave nothing behind; a rerun of "A" or "F" simply
    // picks another temporary name.
    if (const char* result = nullptr; !permitted(request, process, result)) return result;
    // An archive the client named is never overwritten, while a file under a generated name is
    // removed to make way for the new one.
    if (fileExists(archivePath.fullPath)) {
        if (server) return fail(request, String_FileExistsOnServer_Mess_EN_PRIVATE, process);
        if (::unlink(archivePath.fullPath.c_str()) != 0) return fail(request, std::strerror(errno), process);
    }
    // Built before the child starts, so a failure to build it cannot leave a child running with no
    // reply to complete.
    dbp_packet* reply = replyWithName(request, archivePath.name);
    if (reply == nullptr) return fail(request, String_ProtocolReplyError_Mess_EN_PRIVATE, process);
    return startedOrFailed(request, db_do_archive(archivePath, directory, included, excluded, comment, process), reply,
                           process);
}

// "R", "S", "L", "T".
const char* restore(const dbp_packet* request, Process* process) {
    if (!hasArguments(request, "SSL")) return fail(request, String_Protocol_Argument_Error_Mess_EN_PRIVATE, process);
    const std::string given = requestText(request, 0);
    ClientPath archivePath;
    if (const char* refusal = db_client_path(given.c_str(), PathAccess::Read, archivePath)) {
        return fail(request, refusal, process);
    }
    ClientPath directory;
    if (const char* refusal = restoreTarget(requestText(request, 1), directory)) return fail(request, refusal, process);
    if (const char* result = nullptr; !permitted(request, process, result)) return result;
    long long number = 0;
    // The getter's result is not tested because hasArguments has already required a 64-bit integer
    // at this place.
    dbp_getInteger64Arg(request, 2, &number);
    // The reply repeats the archive name as the client wrote it, not the resolved one.
    dbp_packet* reply = replyWithName(request, given);
    if (reply == nullptr) return fail(request, String_ProtocolReplyError_Mess_EN_PRIVATE, process);
    // "L" and "T" run the same steps as "R" and "S" and differ only in this flag; "U" takes it
    // from its last argument instead.
    const bool olderForm = request->packetType == 'L' || request->packetType == 'T';
    return startedOrFailed(request, db_do_restore(&archivePath, &directory, number, process, olderForm), reply,
                           process);
}

// "U": a server-side archive restored into a folder.
const char* serverUnzip(const dbp_packet* request, Process* process) {
    if (!hasArguments(request, "SSSLI")) return fail(request, String_Protocol_Argument_Error_Mess_EN_PRIVATE, process);
    // Permission comes before the names are looked at, so a refused user learns nothing about
    // which paths are acceptable.
    if (const char* result = nullptr; !permitted(request, process, result)) return result;
    ClientPath archivePath;
    if (const char* failure = archiveName(requestText(request, 0), PathAccess::Read, archivePath)) {
        return fail(request, failure, process);
    }
    ClientPath directory;
    if (const char* failure = restoreTarget(requestText(request, 1), directory)) return fail(request, failure, process);
    long long number = 0;
    int olderForm = 0;
    dbp_getInteger64Arg(request, 3, &number);
    dbp_getIntegerArg(request, 4, &olderForm);
    dbp_packet* reply = replyWithName(request, std::string());
    if (reply == nullptr) return fail(request, String_ProtocolReplyError_Mess_EN_PRIVATE, process);
    return startedOrFailed(request,
                           db_restore_files(&archivePath, &directory, requestText(request, 2), number, process,
                                            olderForm != 0),
                           reply, process);
}

// "Z": a folder archived into the archive directory.
const char* serverZip(const dbp_packet* request, Process* process) {
    if (!hasArguments(request, "SSII")) return fail(request, String_Protocol_Argument_Error_Mess_EN_PRIVATE, process);
    if (const char* result = nullptr; !permitted(request, process, result)) return result;
    ClientPath archivePath;
    if (const char* failure = archiveName(requestText(request, 0), PathAccess::Change, archivePath)) {
        return fail(request, failure, process);
    }
    ClientPath directory;
    if (const char* failure = db_client_path(requestText(request, 1).c_str(), PathAccess::Read, directory)) {
        return fail(request, failure, process);
    }
    if (!isDirectory(directory.fullPath)) return fail(request, String_Invalid_path_Mess_EN_PRIVATE, process);
    // Checked before the child starts, so an existing archive is reported and left untouched.
    if (fileExists(archivePath.fullPath)) return fail(request, String_ArchiveAlreadyExists_Mess_EN_PRIVATE, process);
    dbp_packet* reply = replyWithName(request, archivePath.fullPath);
    if (reply == nullptr) return fail(request, String_ProtocolReplyError_Mess_EN_PRIVATE, process);
    return startedOrFailed(request, db_archive_files(archivePath, directory, std::string(), std::string(),
                                                     std::string(), process),
                           reply, process);
}

// The reply of an archive command: result code, text, empty text.
const char* commandReply(const dbp_packet* request, int code, const std::string& text, Process* process) {
    // Commands finish at once and start no child. If the PendingChild mark stayed, the next
    // archive packet would be taken for a rerun and answered with a parked reply.
    process->clearPending();
    dbp_packet* reply = dbp_successPacket(request, 3);
    if (reply != nullptr && !(dbp_addIntegerArg(reply, code) && dbp_addStringArg(reply, text.c_str()) &&
                              dbp_addStringArg(reply, ""))) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return replySuccess(reply, request, process);
}

// Command 3: a new work folder "sa..." in the archive directory's "TMP".
const char* newWorkDirectory(const dbp_packet* request, Process* process) {
    ClientPath folder;
    if (const char* failure = archiveName("TMP", PathAccess::Change, folder)) return fail(request, failure, process);
    ClientPath archives;
    if (const char* failure = db_client_path(archiveDirectory().c_str(), PathAccess::Change, archives)) {
        return fail(request, failure, process);
    }
    // The order matters: the archive directory has to exist before "TMP" can be made inside it.
    for (const std::string& made : {archives.fullPath, folder.fullPath}) {
        // EEXIST is accepted because the folders normally remain from earlier calls. The name may
        // then belong to a file or a link, which the isDirectory test on the next line refuses.
        if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) return fail(request, std::strerror(errno), process);
        if (!isDirectory(made)) return fail(request, String_Invalid_path_Mess_EN_PRIVATE, process);
    }
    std::string work = folder.fullPath + "/saXXXXXX";
    // mkdtemp replaces the X characters in work itself and creates the folder, so from here work
    // holds the real name.
    if (::mkdtemp(work.data()) == nullptr) return fail(request, std::strerror(errno), process);
    // Recorded under its full path, which is the form removeWorkDirectory looks up when it decides
    // whether this connection owns the folder.
    process->addTmpDir(work.c_str());
    // The client gets the name below the data directory: with "/srv/data", the folder
    // "/srv/data/archives/TMP/saAb12Cd" is sent as "/archives/TMP/saAb12Cd", ready to be passed to
    // command 4.
    return commandReply(request, CommandWorkDirectory, work.substr(std::strlen(db_data_dir)), process);
}

// Command 4: removes a work folder this connection made with command 3.
const char* removeWorkDirectory(const dbp_packet* request, const std::string& name, Process* process) {
    if (archiveDirectory().empty()) return fail(request, String_NoArchiveDirectory_Mess_EN_PRIVATE, process);
    ClientPath folder;
    // A path that is refused and a folder this connection did not make get the same answer, so the
    // client cannot tell the two apart.
    if (db_client_path(name.c_str(), PathAccess::Change, folder) != nullptr || !process->hasTmpDir(folder.fullPath)) {
        return fail(request, String_Invalid_path_Mess_EN_PRIVATE, process);
    }
    if (const char* failure = process->removeTmpDir(folder.fullPath.c_str())) {
        FailureText held(failure);
        return fail(request, held.get(), process);
    }
    return commandReply(request, CommandRemoved, std::string(), process);
}

// "C".
const char* archiveCommand(const dbp_packet* request, Process* process) {
    if (!hasArguments(request, "ISS")) return fail(request, String_Protocol_Argument_Error_Mess_EN_PRIVATE, process);
    if (const char* result = nullptr; !permitted(request, process, result)) return result;
    int command = 0;
    dbp_getIntegerArg(request, 0, &command);
    const std::string name = requestText(request, 1);
    const std::string folder = archiveDirectory();
    switch (command) {
    case 1:
    case 2: {
        // Commands 1 and 2 share the directory tests: 101 without a configured directory, 102 when
        // it is not a real directory. After that command 1 answers 1, and command 2 answers 201 or
        // 2 by whether the named archive exists.
        if (folder.empty()) return commandReply(request, CommandNoArchiveDirectory, std::string(), process);
        ClientPath archives;
        if (db_client_path(folder.c_str(), PathAccess::Read, archives) != nullptr || !isDirectory(archives.fullPath)) {
            return commandReply(request, CommandNoDirectory, std::string(), process);
        }
        if (command == 1) return commandReply(request, CommandDirectoryExists, std::string(), process);
        ClientPath archivePath;
        if (const char* failure = archiveName(name, PathAccess::Read, archivePath)) {
            return fail(request, failure, process);
        }
        return commandReply(request, fileExists(archivePath.fullPath) ? CommandArchiveExists : CommandArchiveMissing,
                            std::string(), process);
    }
    case 3:
        if (folder.empty()) return fail(request, String_NoArchiveDirectory_Mess_EN_PRIVATE, process);
        return newWorkDirectory(request, process);
    case 4:
        return removeWorkDirectory(request, name, process);
    case 5:
    case 6: {
        ClientPath archivePath;
        if (const char* failure = archiveName(name, PathAccess::Read, archivePath)) {
            return fail(request, failure, process);
        }
        std::string comment;
        if (command == 5) {
            // The holder releases the text on both ways out, and fail reads it while it is still
            // held.
            FailureText failure(db_get_comment(archivePath.fullPath, comment, false));
            if (failure.get() != nullptr) return fail(request, failure.get(), process);
        }
        return commandReply(request, CommandComment, comment, process);
    }
    default:
        return fail(request, String_UnknownServerCommand_Mess_EN_PRIVATE, process);
    }
}

// The rerun of a request whose child has ended: the parked reply, as the
// child's end or its notification left it, is the answer.
const char* sendParkedReply(const dbp_packet* request, Process* process) {
    dbp_packet* reply = process->childReply;
    // The pointer leaves the connection before the pending state is cleared and the reply is sent,
    // so the connection no longer refers to a packet that has been handed on.
    process->childReply = nullptr;
    process->clearPending();
    return replySuccess(reply, request, process);
}

}  // namespace

const char* serverProcessArchivePacket(dbp_packet* packet, Process* process) {
    if (packet == nullptr) return String_Protocol_Argument_Error_Mess_EN_PRIVATE;
    const char type = static_cast<char>(packet->packetType);
    // strchr also finds the terminating zero of the list, so a zero type needs its own test.
    if (std::strchr("ABCFGLRSTUZ", type) == nullptr || type == '\0') return String_Protocol_Error_Mess_EN_PRIVATE;
    // A pending kind other than the access check means this request has already started its child,
    // and running the handler again would start a second one. After an access check the handler
    // does have to run again, since nothing has been started yet.
    if (process->pendingKind != PendingNone && process->pendingKind != PendingAccessCheck) {
        return sendParkedReply(packet, process);
    }
    process->pendingData.childState = 0;
    // Replaces an access check mark from the previous run, so when permitted sees
    // PendingAccessCheck it was set by the check just made.
    process->pendingKind = PendingChild;
    switch (type) {
    case 'A':
    case 'B':
    case 'F':
    case 'G':
        return archive(packet, process);
    case 'R':
    case 'S':
    case 'L':
    case 'T':
        return restore(packet, process);
    case 'U':
        return serverUnzip(packet, process);
    case 'Z':
        return serverZip(packet, process);
    // Only "C" gets here, because the other letters of the list above have their own cases.
    default:
        return archiveCommand(packet, process);
    }
}

void zipProgress(Process* process) {
    const int32_t now = ServerTime::timestamp();
    if (now == process->lastProgressTime) return;
    // Set before the packet is built, so a failed build or send is not tried again within the same
    // second.
    process->lastProgressTime = now;
    PacketPtr packet(dbp_returnPacket('B', 'P', '0', '0', 0, 0, 1));
    if (!packet || !dbp_addIntegerArg(packet.get(), process->progressCount)) return;
    if (process->state != PROC_WAIT_CHILD) zek_assert_fn(Internal_ProgressStateWrong_Mess_EN_PRIVATE, __FILE__, __LINE__);
    if (db_server_sendPacket(packet.get(), process, true) != nullptr) return;
    if (process->lastRequest != nullptr) {
        // Sending has moved outSeq on. The parked request takes over the new number so that the
        // final reply follows the progress packets in sequence; after a failed send the function
        // has already returned and ack stays as it was.
        process->lastRequest->ack = process->outSeq;
    } else {
        Debug::Logger::getLogger().write(Debug::Logger::LogMinimal, Error_NoLastPacketForProgress_Mess_EN_PRIVATE);
    }
}

}  // namespace TolvadProtocol
