#pragma once
// The names of packet classes and types, for the packet trace.

namespace TolvadProtocol {

// Sets the class name and the type name of a class and type letter; "None"
// and "None" for class '0' with type '0', "Unknown" for anything the table
// does not name (the administration client's table has no class "N":
// database/PacketVariants.h). Either output may be null.
void dbp_getClassAndType(char packetClass, char packetType, const char** className, const char** typeName);

}  // namespace TolvadProtocol
