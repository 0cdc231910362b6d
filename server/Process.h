#pragma once
// One client connection of the server: its stream, its identity, its
// protocol state and sequence numbers, its reply cache, the request it has
// parked, the operation it has pending, and what it holds (locks, open files,
// cache levels, temporary directories, options).
//
// Connections live in the process-wide list of server/ProcessTable.h, which
// also releases them (KillProcess). Everything here runs on the server's one
// thread.
#include <cstdint>
#include <map>
#include <string>

#include "database/ConnectionHooks.h"

class IPC;
struct SKIP_Item_;

namespace TolvadProtocol {

struct dbp_packet;
struct dbp_packetList;
struct FileNode;
struct cache_list;
class DBFILE;

// Connection states, written by name in the log.
enum ProcState : int32_t {
    PROC_INITIALIZING = 0,   // just accepted; waits for input from the next turn
    PROC_WAIT_INPUT = 1,     // waiting for a packet
    PROC_WAIT_OUTPUT = 2,    // waiting until its socket is writable
    PROC_WAIT_CHILD = 3,     // waiting for a child process
    PROC_WAIT_RECONNECT = 4, // stream lost; waiting until reconnectDeadline
    PROC_WAIT_LOCK = 5,      // waiting for a queued lock
    PROC_RUNNING = 6,        // has work in this turn (its parked request runs)
    PROC_HALTED = 7,         // released at the next turn
    PROC_SHUTDOWN = 8,       // sending side shut down; waiting for the peer to close
};

// The state's name ("PROC_WAIT_INPUT"...), "UNKNOWN" for any other value.
const char* procStateName(int32_t state);

// Kinds of pending operation (Process::pendingKind).
enum PendingKind : int32_t {
    PendingNone = 0,
    PendingCacheCommit = 1,  // cache commit deferred until the reply is sent
    PendingFileWrite = 2,    // file write deferred until the reply is sent
    PendingChild = 3,        // a child process runs for the parked request
    PendingFileStream = 5,   // a file is being streamed
    PendingAccessCheck = 6,  // an access check waits for the security service
};

// Sub-states of a connection waiting for a child (PendingData::childState).
enum ChildState : int32_t {
    ChildWaiting = 1,  // the child runs
    ChildEnded = 2,    // the child ended and the reply is ready
    ChildStopped = 3,  // the connection was stopped while its child ran
};

// The data of the pending operation; only the members of the current kind
// mean anything. Clearing the operation sets pendingKind to PendingNone and
// this record to its initial values.
struct PendingData {
    // PendingCacheCommit
    uint32_t commitFlag = 0;         // passed to db_close_cache_
    char* lockName = nullptr;        // interned lock name released after the commit
    char* notification = nullptr;    // interned data change notification text
    // PendingFileWrite
    FileNode* fileNode = nullptr;    // the open-file node written to
    int32_t length = 0;              // byte count
    char* data = nullptr;            // the data block (dbp_newData)
    // PendingChild
    int32_t childState = 0;          // a ChildState
    // PendingFileStream
    DBFILE* streamFile = nullptr;    // the open file
    int32_t streamHandle = 0;        // its handle
    int64_t streamOffset = 0;        // file offset of the next block
    // The stream request has sent its last block: the connection reads its
    // next packet instead of running the request again. Set by the stream
    // handler; apart from the request's time stamp, so that an unstamped
    // stream request is served like any other.
    bool streamFinished = false;
    // A file close whose security check is pending (PendingAccessCheck): the
    // close itself has run, and its reply still needs these.
    bool closeDone = false;
    bool closedStream = false;    // it closed the stream (streamOffset kept)
    int32_t closedHandle = 0;
    int32_t closeWritten = 0;     // bytes its final data wrote
};

class Process {
public:
    // A connection as the loop makes it at accept: the stream (owned from
    // now on) and its peer address, no id, PROC_INITIALIZING, challenge
    // pending, interop mode not given.
    explicit Process(IPC* stream = nullptr);
    // Deletes the temporary directories, then clears options and heldLocks;
    // releases what it still owns (KillProcess has normally released it).
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Per-connection options. getOptionValue empties `value`, then copies the
    // option's value and returns null, or returns "No such option".
    const char* getOptionValue(const std::string& name, std::string& value) const;
    // Inserts the name when absent and stores the value.
    void setOptionValue(const std::string& name, const std::string& value);
    // Removes the name and returns null, or returns "No such option".
    const char* deleteOptionValue(const std::string& name);

    // The reconnect wait: logs the reason, destroys the stream, enters
    // PROC_WAIT_RECONNECT until the server clock plus `seconds`, and arms a new
    // challenge when the connection requires one. Everything else stays for
    // the client's reconnect.
    void setReconnectState(const char* reason, int seconds);

    // The one-line description used in every log line about the connection.
    // User and host are escaped for the log.
    std::string getLogDescription() const;

    // True without a stream or when the stream's descriptors are valid; else
    // logs "Invalid IPC: %s" at LogAlways and returns false.
    bool descriptorsValid() const;

    // Checks an answer to a challenge (server/Handshake.cpp): the answer over
    // `challenge` and `data` with the interop key when interopMode is 1, else
    // the standard key (database/Handshake.h), compared with `answer` in
    // lengths, then bytes, in constant time. A match clears challengePending
    // and gives true. An empty answer never matches, nor does any answer when
    // the challenge is empty or null or no answer can be computed; a mismatch
    // sets challengeFailed, logs why on a line of its own (at LogAlways, never
    // the texts compared) and gives false.
    bool checkHandshakeResponse(const char* challenge, const char* data, const char* answer);

    // Temporary directories of the connection. addTmpDir files a copy of the
    // path; hasTmpDir tells whether the path is listed. deleteDirectory deletes a path with its contents (a missing one is
    // no error; null gives "No directory"). removeTmpDir deletes the directory
    // and drops the entry only when that succeeded. deleteTmpDirs deletes every
    // listed directory, ignoring failures, and frees the list.
    void addTmpDir(const char* path);
    bool hasTmpDir(const std::string& path) const;
    const char* removeTmpDir(const char* path);
    void deleteTmpDirs();
    static const char* deleteDirectory(const char* path);

    // Clears the pending operation without releasing its data.
    void clearPending();

    // The steps of releasing a connection (KillProcess); each nulls what it
    // frees, so each may run again.
    // Destroys the stream.
    void dropStream();
    // Releases user and host and frees the parked request and child reply.
    void releaseIdentityAndPackets();
    // Frees what the pending operation owns (a lock name, a notification
    // text, a data block) and clears it, except the child state of a
    // connection waiting for its child. A stream's file is forgotten, not
    // closed: it was closed with the open files.
    void releasePendingData();
    // Drops the whole reply cache.
    void dropReplyCache();

    IPC* stream = nullptr;  // owned; null while waiting for a reconnect
    // The peer address the stream was accepted from, kept through the
    // reconnect wait: only a client at this address may take it over.
    std::string peerAddress;
    // Locks held or waited for, keyed by the identity of the interned name;
    // the lock list owns the records.
    HeldLockMap heldLocks;
    OpenHandleList openFiles;  // handles of the open files, newest first
    int32_t state = PROC_INITIALIZING;
    int32_t adminState = 0;  // 0 none, 1 authorised, 2 refused
    dbp_packet* lastRequest = nullptr;  // the parked request, owned
    dbp_packet* childReply = nullptr;   // the reply prepared for a child, owned
    dbp_packetList* replyCache = nullptr;
    dbp_packetList* replyCacheTail = nullptr;
    Process* next = nullptr;      // links of the process table
    Process* previous = nullptr;
    int32_t connId = -1;  // -1 until a connect packet is accepted
    int32_t protocolMajor = 0;
    int32_t protocolMinor = 0;
    cache_list* cacheLevels = nullptr;  // top cache level
    int32_t pendingKind = PendingNone;
    PendingData pendingData;
    int32_t streamContinuous = 0;  // a reading stream that sends its blocks by itself
    int32_t outSeq = 0;  // number of the next packet sent
    int32_t inSeq = 0;   // number expected in the next packet received
    char* user = nullptr;  // interned
    char* host = nullptr;  // interned
    int32_t lockWaitDeadline = 0;  // server clock
    int32_t progressCount = 0;     // progress relayed from a child process
    int32_t lastProgressTime = 0;
    int32_t reconnectDeadline = 0;  // server clock
    SKIP_Item_* tmpDirs = nullptr;  // interned path to interned path
    std::map<std::string, std::string> options;
    uint8_t challengePending = 1;  // must still answer its challenge
    uint8_t challengeFailed = 0;   // a challenge answer was wrong
    char challenge[1000] = {};     // the current challenge text
    uint8_t challengeRequired = 0; // connected with a challenge variant
    int32_t interopMode = -1;      // -1 not given, 0 no, 1 yes
    // Has registered web sessions in this run (a web-access server): it may
    // release the tree locks of web sessions.
    bool registersSessions = false;
    // A reconnect's resend of the cached replies under way: the next reply
    // to send again (null once all went), and the state the connection
    // returns to when the last of them has gone out (server/Reconnect.h).
    bool resending = false;
    dbp_packetList* resendNext = nullptr;
    int32_t stateAfterResend = PROC_WAIT_INPUT;
};

// Deferred operations, run by the loop after the reply has been sent.
// Pending kind 2: write `length` bytes of `data` to the node's file.
void SetDeferredFileWrite(Process* process, FileNode* node, int length, char* data);
// Pending kind 1: commit with `commit`, no lock name, and an interned copy of
// the notification text (null allowed). A lock name left by an earlier kind-1
// operation is logged as discarded and released.
void SetDeferredCloseCache(Process* process, unsigned commit, const char* notification);
// Stores an interned copy of `name` as the lock to release after the commit.
void SetDeferredCacheLockfile(Process* process, char* name);

}  // namespace TolvadProtocol
