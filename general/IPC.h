#pragma once
// IPC, one end of a byte-stream connection: a TCP client, a TCP listening
// socket, a connection accepted on it, or a Unix-domain client or server.
// It owns its sockets (ISocket), wraps every TCP connection in an
// SSL::SecureSocket when the process's TLS environments are started, and adds
// time-outs in seconds, the receive buffer of the packet reader, byte and
// activity bookkeeping, and injected send errors (error_rate) for robustness
// runs. Nothing is framed: bytes go out exactly as given.
//
// All other code uses it through the ipc* functions below. Their results are
// failure texts, null for success: catalogue texts ("IPC is not connected",
// "IPC timed out", "Data not ready at TCP/IP socket", "no data to send", ...),
// interned system error texts, or the brief text of an IPCException (set-up).
// Releasing a result with Str_Delete_Ex is allowed and leaves catalogue texts
// alone.
//
// Time-outs in seconds. The receives that use the endpoint's receiveTimeout
// take 0 as "do not wait". The functions marked "mapped" wait without limit
// for 0 or less and turn "Data not ready at TCP/IP socket" after a positive
// time-out into "IPC timed out". Time-outs above 2147483 seconds are cut to
// that, so that they fit in milliseconds.
//
// One thread uses an endpoint.
#include "general/ISocket.h"
#include "general/InternedStrings.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct BUF;
class PlainSocket;

namespace SSL {
class SslEnvFactory;
}

enum IpcType : int {
    IpcUnixClient = 1,
    IpcUnixServer = 2,
    IpcTcpClient = 3,
    // A listening endpoint, or a connection handed over from one (getClient).
    IpcTcpServer = 4,
};

// Size of the receive buffer of TCP endpoints.
constexpr std::size_t IpcReceiveBufferSize = 7168;

class IPC {
public:
    IPC(SSL::SslEnvFactory* factory, IpcType type);
    // Releases the peer name and the receive buffer, then destroys clientSock
    // and sock (closing their descriptors).
    virtual ~IPC();
    IPC(const IPC&) = delete;
    IPC& operator=(const IPC&) = delete;

    unsigned getReceiveTimeout() const { return receiveTimeout; }
    void setReceiveTimeout(unsigned seconds) { receiveTimeout = seconds; }

    // Raw descriptors of sock and clientSock; -1 when empty.
    int sd() const;
    int sd_client() const;
    bool isSocket() const { return type == IpcTcpClient || type == IpcTcpServer; }
    bool isPipe() const { return type == IpcUnixClient || type == IpcUnixServer; }
    bool isClient() const { return type == IpcUnixClient || type == IpcTcpClient; }
    bool isServer() const { return type == IpcUnixServer || type == IpcTcpServer; }
    bool isAccepted() const { return sd_client() != -1; }
    // A factory is set and its environments are started.
    bool useSecure() const;

    // The socket that carries the data: sock for a client kind, clientSock
    // for a server kind; null when there is none.
    ISocket* dataSocket() const;
    // Destroys (and so closes) the data socket.
    void dropDataSocket();

    // Asks the system for the name of each socket held (the server loop's
    // check each turn); the first failure is logged at level 3 and gives
    // false.
    bool descriptorsValid();
    // shutdown(2) of the data socket; false without one or on failure.
    bool shutdownSocket(int how);
    // The data socket's description ("FD: 7"), or "void" without one.
    std::string getTextualDescription();

    // Server kinds with an accepted connection: a new endpoint of the same
    // type and factory that takes over the connection, with a copy of the
    // peer name and its own receive buffer; this endpoint may accept again.
    // Otherwise null.
    std::unique_ptr<IPC> getClient();
    // Accepts one connection on sock (repeating after interruptions) and
    // makes it clientSock, TLS-wrapped when useSecure(). A failure to build
    // or start the accepted connection's socket drops that connection, sets
    // connectionLost and returns its text; no exception leaves here. With
    // `handshake` false the TLS handshake is left to advanceHandshake(), so
    // that nothing here waits for the peer.
    const char* accept(bool handshake = true);
    // An accepted connection whose handshake is still to run (accepted
    // without it; getClient hands that on): one step of it that never waits
    // for the peer. Null while it goes on or once it is done
    // (handshakePending() tells which); else why it failed (interned), with
    // the socket dropped and connectionLost set, as for a failed accept.
    const char* advanceHandshake();
    bool handshakePending() const { return handshakePending_; }

    // Sends all n bytes, repeating short and interrupted sends; n of 0 only
    // updates lastActivity. "IPC is not connected", "IPC Injected Socket
    // Error" (the data socket is dropped), or the system text of the send's
    // error; bytes already sent stay sent.
    const char* sendDataEvenIfEmpty(int n, const unsigned char* bytes);
    // One receive of at most n bytes into buf, without terminator; got (when
    // given) is the count. Waits up to timeoutSeconds (0: not at all; below
    // 0: without limit); nothing in time is "Data not ready at TCP/IP socket".
    // A peer that closed drops the data socket, sets connectionLost and gives
    // the connection-reset text. A server kind without an accepted
    // connection first accepts one.
    const char* receiveData(int n, unsigned char* buf, int* got, int timeoutSeconds);
    // Receives exactly n bytes into buf (n + 1 bytes long) and terminates
    // them. A positive time-out bounds the whole call: at expiry "IPC timed
    // out" with got the bytes so far; 0 or less waits without limit after a
    // first try that waits as receiveData does. On any failure got counts the
    // bytes received and buf is terminated after them.
    const char* receiveFixedLengthString(char* buf, unsigned n, unsigned& got, int timeoutSeconds);
    // Empties buf and appends, as text, one receive of at most its capacity
    // less one.
    const char* receiveBuffer(BUF* buf, int timeoutSeconds);
    // One receive of at most 1999 bytes as an interned text through out
    // (release with Str_Delete_Ex); out is null on failure.
    const char* receiveString(char** out, int timeoutSeconds);

    // The failure text of a failed flush of kept output (ipcFlushOutput),
    // setting connectionLost from the error as a failed send does.
    const char* flushFailure(int error);

    // Grows the receive buffer to `capacity` bytes, keeping the offsets of
    // rxPos and rxLimit and the bytes before rxLimit; never shrinks it. False
    // when out of memory (the buffer is then unchanged).
    bool growReceiveBuffer(std::size_t capacity);
    // While the receive buffer is empty, gives back the room it grew beyond
    // IpcReceiveBufferSize; otherwise (or when the system keeps the room)
    // nothing changes.
    void shrinkReceiveBuffer();

    // How the endpoint wraps a plain TCP socket when useSecure(): by default
    // in a new SSL::SecureSocket. Tests register a double; null restores the
    // default.
    using SecureSocketMaker = std::unique_ptr<ISocket> (*)(SSL::SslEnvFactory* factory,
                                                           std::unique_ptr<PlainSocket> plain, bool isServer,
                                                           const std::string& expectedPeerCN);
    static void setSecureSocketMaker(SecureSocketMaker maker);

    // Gives the endpoint its IpcReceiveBufferSize-byte receive buffer, empty;
    // throws std::bad_alloc.
    void allocateReceiveBuffer();
    // Wraps a connected descriptor as this endpoint wraps its connections:
    // in a PlainSocket, and that in TLS when useSecure() (a server side for
    // an accepted connection, else a client side expecting expectedPeerCN).
    // Owns the descriptor from the call on, also when it throws.
    std::unique_ptr<ISocket> makeSocket(int descriptor, bool isServer, const std::string& expectedPeerCN);

    // Client kinds: the connected socket; server kinds: the listening one
    // (empty on a handed-over connection).
    std::unique_ptr<ISocket> sock;
    // Server kinds: the accepted connection.
    std::unique_ptr<ISocket> clientSock;
    const IpcType type;
    // The link broke: the last socket error was a connection reset, the peer
    // closed, an error was injected, or an accepted connection failed its
    // set-up. Cleared by any other socket error.
    int32_t connectionLost = 0;
    // TCP client: the host asked for; listening endpoint: "" and then the
    // dotted address of the last accepted peer; handed-over connection: that
    // address; Unix endpoints: the socket path.
    InternedString peerName;
    // Receive buffer of the packet reader (TCP endpoints only; null on Unix
    // ones): start, next byte to hand out, end of the bytes received, end of
    // the allocation.
    unsigned char* rxStart = nullptr;
    unsigned char* rxPos = nullptr;
    unsigned char* rxLimit = nullptr;
    unsigned char* rxEnd = nullptr;
    // Server time of the last successful send or receive, or of the
    // hand-over.
    int32_t lastActivity = 0;
    // Server time at which kept output last moved: when sends began to be
    // kept, or when a flush sent some of them.
    int32_t lastOutputProgress = 0;
    uint64_t bytesReceived = 0;
    SSL::SslEnvFactory* const sslFactory;  // not owned; may be null
    // Seconds the receives without a time-out of their own wait; 0: none.
    unsigned receiveTimeout = 0;

private:
    // accept() from the wrapping on: builds clientSock and, with
    // `handshake`, starts it.
    const char* startAcceptedSocket(int descriptor, bool handshake);
    // A start of the accepted socket failed with `failure`: drops it.
    const char* acceptedSocketFailed(const std::string& failure);
    // receiveData with the time-out in milliseconds.
    const char* receiveWithin(int n, unsigned char* buf, int* got, int timeoutMs);
    // The failure text of a socket error, setting connectionLost from it.
    const char* socketFailure(int error);

    struct FreeBuffer {
        void operator()(unsigned char* bytes) const;
    };
    std::unique_ptr<unsigned char, FreeBuffer> rxStorage;
    bool handshakePending_ = false;
};

// Set-up. Each returns null and sets *out to the new endpoint, or returns
// the failure text with *out null.
//
// A TCP client connected to host (dotted IPv4 address or name) and port. A
// SecureCommsException of the TLS set-up leaves this function.
const char* ipcClientSocketNative(SSL::SslEnvFactory* factory, unsigned short port, const char* host, IPC** out);
// The same, with a SecureCommsException turned into its brief text.
const char* ipcClientSocket(SSL::SslEnvFactory* factory, unsigned short port, const char* host, IPC** out);
// A TCP listening endpoint on any address and port (0: one the system
// chooses), with the system's longest queue of pending connections
// (SOMAXCONN); the listening socket itself is never TLS-wrapped.
const char* ipcServerSocket(SSL::SslEnvFactory* factory, unsigned short port, IPC** out, bool reuseAddress);
// Unix-domain listening and connecting endpoints on path (no TLS, no
// receive buffer). The server makes its socket file accessible to all.
const char* ipcServer(char* path, IPC** out);
const char* ipcClient(char* path, IPC** out);

// The endpoint's accept(); null endpoint: null.
const char* ipcAccept(IPC* ipc);
// The endpoint's getClient(), released to the caller; null endpoint: null.
IPC* ipcGetServerClient(IPC* ipc);
// The data socket through out (when given; null when none); its descriptor,
// or -1.
int ipcGetSocket(IPC* ipc, ISocket** out);
// 1 when a receive would find data now: always for Unix kinds; else whether
// the data socket has data; 0 for a null endpoint or no data socket.
int ipcPollReady(IPC* ipc);
// 1 when the endpoint holds received bytes that a poll of its descriptor
// does not show: bytes of following packets in its receive buffer, or
// decrypted TLS records in the data socket. The connection has input now. 0
// for a null endpoint, a Unix kind or no data socket.
int ipcHasBufferedInput(IPC* ipc);
// Sends that never block: from now on the data socket keeps what it cannot
// send at once (ISocket::setQueueOutput), and the sends report success.
void ipcQueueSends(IPC* ipc);
// Bytes the data socket keeps, not yet sent; 0 for a null endpoint or none.
std::size_t ipcPendingOutput(IPC* ipc);
// Sends what the data socket keeps, as far as it takes it now: null, or the
// system text of the failure. Kept bytes that went out count as activity
// and as output progress.
const char* ipcFlushOutput(IPC* ipc);

// Destroys the data socket.
const char* ipcDisconnect(IPC* ipc);
// Destroys the endpoint (null allowed); the second form also nulls the
// pointer.
void ipcDelete(IPC* ipc);
void ipcDeleteAndNull(IPC** ipc);

// Sending. Null endpoint or null bytes: "no data to send".
const char* ipcSendDataEvenIfEmpty(IPC* ipc, int n, const unsigned char* bytes);
// As above; n of 0 or less is also "no data to send".
const char* ipcSendData(IPC* ipc, int n, const unsigned char* bytes);
const char* ipcSendString(IPC* ipc, int n, const char* text);  // the first n bytes
const char* ipcSendString(IPC* ipc, const char* text);         // all of it, without terminator

// Receiving. A null endpoint: "IPC is not connected".
// One receive of at most n bytes with receiveTimeout.
const char* ipcReceiveString(IPC* ipc, int n, char* buf, int* got);
const char* ipcReceiveData(IPC* ipc, int n, unsigned char* buf, int* got);
// receiveString with receiveTimeout.
const char* ipcReceiveString(IPC* ipc, char** out);
// receiveString, mapped.
const char* ipcReceiveTimeout(IPC* ipc, char** out, int seconds);
// One receive of at most n bytes, mapped; the count is not returned.
const char* ipcReceiveTimeout(IPC* ipc, int seconds, unsigned char* buf, unsigned n);
// receiveBuffer with receiveTimeout, or mapped with the given time-out.
const char* ipcReceiveBuffer(IPC* ipc, BUF* buf);
const char* ipcReceiveBufferTimeout(IPC* ipc, BUF* buf, int seconds);
// receiveFixedLengthString, mapped.
const char* ipcReceiveFixedLengthString(IPC* ipc, char* buf, unsigned n, int seconds, unsigned& got);
// receiveFixedLengthString of n bytes with receiveTimeout; text is what
// arrived, up to its first zero byte.
const char* ipcReceiveFixedLenBuffer(IPC* ipc, std::string& text, int n, unsigned& got);

// Host names. Results are interned (release with Str_Delete_Ex).
// The dotted IPv4 address of the host's first address; null when unknown.
const char* ipcAddr(const char* hostName);
// The host name of a dotted IPv4 address; null for null or an unknown
// address.
const char* ipcHostName(char* dottedAddress);
// The official name of the local host; the plain host name when it cannot
// be looked up.
const char* getFullHostName();
