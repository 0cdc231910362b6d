/*
 * Decides from the connection's current state and the password flag at each call and stores
 * nothing.
 */
#include "server/AdministratorRights.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "general/IPC.h"
#include "server/AdminPassword.h"
#include "server/Process.h"

namespace TolvadProtocol {

bool fromLoopback(const Process* connection) {
    const char* peer = connection->stream != nullptr ? connection->stream->peerName.get() : nullptr;
    in_addr address{};
    return peer != nullptr && inet_pton(AF_INET, peer, &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool isAdministrator(const Process* connection) {
    return dbpasswdvalid ? connection->adminState == AdminAuthorised : fromLoopback(connection);
}

}  // namespace TolvadProtocol
