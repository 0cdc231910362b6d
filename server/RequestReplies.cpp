/*
 * Turns a handler's outcome into one call of serverReturnPacket, echoing the request's class and
 * type. The split between its message and text parameters decides the ending: text only informs
 * the client and lets the connection go on, while message also comes back to the loop as the
 * reason to end it.
 */
#include "server/RequestReplies.h"

#include "database/Packet.h"
#include "general/InternedStrings.h"
#include "server/Sequencing.h"

namespace TolvadProtocol {

const char* replySuccess(dbp_packet* reply, const dbp_packet* request, Process* connection) {
    return serverReturnPacket(reply, request->packetClass, request->packetType, nullptr, nullptr, 0, connection);
}

const char* replyDone(const dbp_packet* request, Process* connection) {
    return replySuccess(dbp_successPacket(request, 0), request, connection);
}

const char* replyInteger(const dbp_packet* request, int value, Process* connection) {
    dbp_packet* reply = dbp_successPacket(request, 1);
    // A reply that could not take its integer is freed and passed on as null, which replySuccess
    // turns into the fatal reply error instead of sending it incomplete.
    if (reply != nullptr && !dbp_addIntegerArg(reply, value)) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return replySuccess(reply, request, connection);
}

const char* replyFailure(const dbp_packet* request, const char* text, Process* connection) {
    return serverReturnPacket(nullptr, request->packetClass, request->packetType, nullptr, text, 1, connection);
}

const char* replyOutcome(const dbp_packet* request, Process* connection, const char* failure) {
    if (failure == nullptr) return replyDone(request, connection);
    const char* result = replyFailure(request, failure, connection);
    // The text is released only after the error reply was built from it. The result cannot point
    // at it, because replyFailure passes it as text, not as message.
    Str_Delete_Ex(nullptr, failure);
    return result;
}

const char* replyFatal(const dbp_packet* request, const char* text, Process* connection) {
    return serverReturnPacket(nullptr, request->packetClass, request->packetType, text, nullptr, 1, connection);
}

bool hasArguments(const dbp_packet* request, std::initializer_list<int> kinds) {
    if (request->argCount != kinds.size()) return false;
    unsigned index = 0;
    for (int kind : kinds) {
        // The arguments are fetched by index, and a null one fails the check even when the count
        // matched.
        const dbp_arg* argument = dbp_getArg(request, index++);
        if (argument == nullptr || argument->kind != kind) return false;
    }
    return true;
}

}  // namespace TolvadProtocol
