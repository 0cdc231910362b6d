#pragma once
// The two records the security monitor shares: a protected resource, and the
// identity of a connection's user as the security service reported it.
#include <cstdint>
#include <functional>
#include <string>

namespace ServerSecurity {

class Resource {
public:
    enum Type : int32_t {
        UNKNOWN = 0,           // nothing protected, or another access kind
        NODE = 1,              // a module, opened or read ("FileOpen")
        LOCK = 2,              // a module, locked ("FileLock")
        CONFIG = 3,            // the configuration or settings file
        USERLIST = 4,
        GROUPLIST = 5,
        USERFILE = 6,          // one user's file
        PASSWORD_HISTORY = 7,  // one user's password history file
        ARCHIVE = 8,           // the archive permission; a log name only
    };

    Resource() = default;
    Resource(const std::string& name, const Type& type, const std::string& displayName);

    // The name the log gives a type: "UNKNOWN" for any value outside 0 to 8.
    static const char* typeName(int type);

    // The identifier; its form depends on the type.
    std::string name;
    Type type = UNKNOWN;
    // What the security service calls it; plays no part in the order.
    std::string displayName;
};

class User {
public:
    std::string userDn;
    std::string userId;  // the key of the user's rights
    int32_t userClass = 0;
    std::string username;
    bool identified = false;  // from a positive identification
    bool upToDate = false;    // obtained after the last change of the directory data
    bool passwordNeedsChange = false;
    bool mayManage = false;
    bool mayEditUserList = false;
    bool mayEditGroupList = false;
    bool mayOverrideAccessControls = false;
    bool mayArchive = false;
};

}  // namespace ServerSecurity

// Resources order by name (byte-wise), then by type; the display name does
// not count, so two that differ only there are one key.
namespace std {
template <>
struct less<ServerSecurity::Resource> {
    bool operator()(const ServerSecurity::Resource& a, const ServerSecurity::Resource& b) const {
        if (a.name != b.name) return a.name < b.name;
        return a.type < b.type;
    }
};
}  // namespace std
