/*
 * Builds a resource from its identifier, type and display name, and turns type numbers into log
 * names.
 */
#include "security/ServerSecurityResource.h"

namespace ServerSecurity {

Resource::Resource(const std::string& resourceName, const Type& resourceType, const std::string& display)
    : name(resourceName), type(resourceType), displayName(display) {}

const char* Resource::typeName(int type) {
    // Indexed by the type's value, so the order must follow the enum.
    static const char* const names[] = {"UNKNOWN",  "NODE",     "LOCK",             "CONFIG", "USERLIST",
                                        "GROUPLIST", "USERFILE", "PASSWORD_HISTORY", "ARCHIVE"};
    return type >= 0 && type <= ARCHIVE ? names[type] : names[UNKNOWN];
}

}  // namespace ServerSecurity
