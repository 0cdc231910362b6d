#pragma once
// Which program, build and version is running, and the product's per-user
// directory. The one instance is Singleton<runtime_info>::instance().
#include "general/Singleton.h"

#include <string>

class runtime_info {
public:
    // pname, or "TOLVA" when it is not set.
    std::string getProgramName() const;
    // Tells the product's programs apart: 3 with runAsZadevozi set, 7 with
    // interopServer set, else by pname: 2 "TOLVA_DB_SERVER", 4 "pakrel",
    // 6 "TOLVA C API", 5 "MORVEL", 1 "TOLVA", 8 "skarvel", 0 anything else
    // or no name.
    int getAppVariantType() const;
    // The build's date and time in the compiler's form ("Mmm dd yyyy hh:mm:ss").
    std::string getTolvaBuildDate() const;
    std::string getTolvaBuildNumber() const;  // "97832"
    // The text of tolvaVersionID, which is first set to the product version
    // 9.7.2.7 while it is invalid.
    std::string getTolvaVersion() const;
    // The major or minor number of tolvaVersionID when it is valid, else the
    // product version's.
    std::string getTolvaMajorVersion() const;
    std::string getTolvaMinorVersion() const;
    // The texts of exeVersionID, minLibVersionID and tolvadVersionID.
    std::string getTolvaExeVersion() const;
    std::string getMinLibVersion() const;
    std::string getServerVersion() const;
    const std::string& getTolvadInstanceID() const { return instanceID_; }
    void setTolvadInstanceID(std::string id) { instanceID_ = std::move(id); }
    bool isOLESupported() const { return false; }

private:
    std::string instanceID_;
};

// Makes the directory unless it exists: 2 when it exists, 0 when it was
// made, 3 when making it failed.
int createDir(const std::string& path);

// $HOME/Marvantic/TOLVA/<name>, after making each of those three levels that
// does not exist yet. Empty when the variable HOME is unset or empty, or when
// a level can neither be found nor made.
std::string createLocalDirectory(const std::string& name);
