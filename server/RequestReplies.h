#pragma once
// The ways a handler ends a request, over serverReturnPacket
// (server/Sequencing.h): a success reply; an ordinary failure, after which
// the connection goes on; a fatal failure, after which it ends. Each answers
// the request's class and type, and each result is what the handler returns
// to the loop.
#include <initializer_list>

namespace TolvadProtocol {

struct dbp_packet;
class Process;

// Sends and caches the reply (made with dbp_successPacket); a null reply
// (it could not be made or filled) is the fatal "protocol reply error".
const char* replySuccess(dbp_packet* reply, const dbp_packet* request, Process* connection);
// A success reply without arguments, or with one integer.
const char* replyDone(const dbp_packet* request, Process* connection);
const char* replyInteger(const dbp_packet* request, int value, Process* connection);
// An "A"/"F" reply with the text; null.
const char* replyFailure(const dbp_packet* request, const char* text, Process* connection);
// The ordinary end of an operation of the file layer: its failure (an "A"/"F"
// reply, after which the failure text is released) or a reply without
// arguments.
const char* replyOutcome(const dbp_packet* request, Process* connection, const char* failure);
// An "A"/"F" reply with the text; the text.
const char* replyFatal(const dbp_packet* request, const char* text, Process* connection);

// True when the request carries exactly these argument kinds (ArgInteger,
// ArgString, ArgData...), in this order.
bool hasArguments(const dbp_packet* request, std::initializer_list<int> kinds);

}  // namespace TolvadProtocol
