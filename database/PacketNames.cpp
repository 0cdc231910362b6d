// The table of packet class and type names.
#include "database/PacketNames.h"

#include "database/PacketVariants.h"

namespace TolvadProtocol {

namespace {

// Turns the class and type letters of a packet into readable names by table lookup. The classes
// table gives each class letter its own list of types, so a type letter has a meaning only within
// its class: 'R' is "Reconnect" under 'A' but "Read" under 'F'. dbp_getClassAndType finds the
// class first, then scans that class's list, and leaves "Unknown" for the part it does not find.
// The tables are constant and the results point at string literals, so a caller must not free
// them.
struct TypeName {
    char type;
    const char* name;
};

struct ClassNames {
    char packetClass;
    const char* name;
    const TypeName* types;  // ended by a null name
};

// Letters are case-sensitive: 'C' is "Connect" and 'c' is "Connect-S". The '\0' entry is a real
// type, which is why a list ends at a null name and not at a zero letter.
const TypeName adminTypes[] = {
    {'\0', "LoginReply"},
    {'A', "MgmtConnect"},
    {'B', "Broadcast"},
    {'C', "Connect"},
    {'D', "Disconnect"},
    {'E', "SetOption"},
    {'F', "Failure"},
    {'G', "GetOption"},
    {'I', "Internals"},
    {'K', "LockAvailable"},
    {'L', "DeleteOption"},
    {'M', "Message"},
    {'N', "GetNotificationSettings"},
    {'O', "MessageFrom"},
    {'R', "Reconnect"},
    {'S', "Success"},
    {'T', "RegisterSessions"},
    {'U', "Unicast"},
    {'X', "GetClientOption"},
    {'Y', "SetClientOption"},
    {'Z', "DeleteClientOption"},
    {'a', "MgmtConnect-S"},
    {'c', "Connect-S"},
    {'g', "PwvSignUsers"},
    {'l', "Login"},
    {'r', "Reconnect-S"},
    {'v', "PwvUserSave"},
    {'y', "ChallengeResponse"},
    {0, nullptr},
};

const TypeName archiveTypes[] = {
    {'A', "Archive"},
    {'B', "Server Archive"},
    {'C', "Server Archive Cmd"},
    {'F', "Partial Archive"},
    {'G', "Partial Server Archive"},
    {'P', "Progress"},
    {'R', "Restore"},
    {'U', "Server UnZip file"},
    {'Z', "Server Zip file"},
    {0, nullptr},
};

const TypeName cacheTypes[] = {
    {'A', "Abandon"},
    {'C', "Close"},
    {0, nullptr},
};

const TypeName dataTypes[] = {
    {'D', "SendDcn"},
    {'L', "GetLockedNumber"},
    {'Q', "LockQuery"},
    {'R', "LockRequest"},
    {'T', "ModuleLock"},
    {0, nullptr},
};

const TypeName fileTypes[] = {
    {'B', "SymbolicLink"},
    {'C', "Close"},
    {'D', "Delete"},
    {'E', "Exists"},
    {'G', "DirCopy"},
    {'H', "DirList"},
    {'I', "NewIndex"},
    {'K', "Copy"},
    {'L', "Lock"},
    {'M', "DirCreate"},
    {'N', "Rename"},
    {'O', "Open"},
    {'R', "Read"},
    {'S', "Stream"},
    {'U', "Unlock"},
    {'V', "DirVersion"},
    {'W', "Write"},
    {'X', "DirDelete"},
    {'Y', "IndexList"},
    {0, nullptr},
};

const TypeName indexTypes[] = {
    {'C', "Create"},
    {'D', "Delete"},
    {'G', "Get"},
    {'L', "List"},
    {'R', "Rename"},
    {0, nullptr},
};

const TypeName managementTypes[] = {
    {'A', "Authorize"},
    {'B', "ServerLogging"},
    {'C', "Connections"},
    {'K', "KillServer"},
    {'L', "Locks"},
    {'P', "Password"},
    {'T', "KillProcess"},
    {'U', "Users"},
    {'X', "Unlock"},
    {0, nullptr},
};

const TypeName notifyTypes[] = {
    {'P', "Progress"},
    {'S', "Shutdown"},
    {0, nullptr},
};

// The letter is the digit character '0', not a zero byte: class '0' with type '\0' gives "None"
// and "Unknown".
const TypeName noneTypes[] = {
    {'0', "None"},
    {0, nullptr},
};

// This array needs no end entry, because the lookup takes its size from the array type; the type
// list of a new row does need its null name, or the scan would run past it.
const ClassNames classes[] = {
    {'0', "None", noneTypes},
    {'A', "Admin", adminTypes},
    {'B', "Archive", archiveTypes},
    {'C', "Cache", cacheTypes},
    {'D', "Data", dataTypes},
    {'F', "File", fileTypes},
    {'I', "Index", indexTypes},
    {'M', "Management", managementTypes},
    {'N', "Notify", notifyTypes},
};

const char* const unknownName = "Unknown";

}  // namespace

void dbp_getClassAndType(char packetClass, char packetType, const char** className, const char** typeName) {
    const char* foundClass = unknownName;
    const char* foundType = unknownName;
    for (const ClassNames& entry : classes) {
        if (entry.packetClass != packetClass) continue;
        // Stopping before the names are set leaves both at "Unknown", even for a type that
        // notifyTypes lists.
        if (entry.packetClass == 'N' && !dbp_namesNotifyClass()) break;
        foundClass = entry.name;
        // A known class keeps its name when the type is not listed: 'C' with 'Z' gives "Cache" and
        // "Unknown".
        for (const TypeName* type = entry.types; type->name; ++type) {
            if (type->type == packetType) {
                foundType = type->name;
                break;
            }
        }
        break;
    }
    if (className) *className = foundClass;
    if (typeName) *typeName = foundType;
}

}  // namespace TolvadProtocol
