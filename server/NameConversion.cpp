/*
 * Lists the names below the configuration folder for a client, then renames them to the names the
 * client sends back. The two steps are separate requests joined by one static state: the listing
 * fills cpNames and dirList, and the rename reads them, so a listing has to come first. Before the
 * first rename on disk, checkFolder has to accept each folder; renameFolder then works through
 * them in list order, subfolders before their parents. The data format option is written last,
 * after an empty listing or after a rename without failure.
 */
#include "server/NameConversion.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "database/DataDirectory.h"
#include "database/DatabaseFileOperations.h"
#include "database/DatabaseMessages.h"
#include "database/IndexFiles.h"
#include "database/Packet.h"
#include "database/PathCheck.h"
#include "general/Buffer.h"
#include "general/FileHelpers.h"
#include "general/InternedStrings.h"
#include "general/StringFunctions.h"
#include "server/DirectoryWalk.h"
#include "server/ListingReply.h"
#include "server/Process.h"
#include "server/RequestReplies.h"
#include "server/Sequencing.h"
#include "server/SettingsFile.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

// Begins and ends with a slash because walk joins paths by plain concatenation: "/conf/" + "a" +
// "/" gives "/conf/a/".
const char* const ConfigurationRoot = "/conf/";
const char* const DataFormatOption = "dataFormatVersion";
// Stored when the listing finds no names, so there is nothing to rename.
const char* const CurrentDataFormat = "9";
// Stored only after the renames of all folders have succeeded.
const char* const ConvertedDataFormat = "8";

struct ConversionState {
    CodepageNames cpNames;
    DirectoryList dirList;
    // Counts a name once for each folder that holds it, so it can exceed cpNames.size(): "x" in
    // two folders adds 2 here but is one key there.
    int fileCount = 0;
    // The counter and the time of the last progress packet carry over from one request to the
    // next; a new listing does not clear them.
    int counter = 0;
    int64_t lastTime = 0;
};

ConversionState& state() {
    static ConversionState conversion;
    return conversion;
}

std::string clientName(const std::string& directory, const std::string& name) {
    return normaliseClientName(directory + name);
}

bool changeable(const std::string& directory, const std::string& name) {
    ClientPath path;
    return db_client_path(clientName(directory, name).c_str(), PathAccess::Change, path) == nullptr;
}

// The walk: false once the listing passed its bound.
bool walk(DirectoryReader& folder, const std::string& relative, CodepageNames& names, DirectoryList& folders,
          int& count) {
    std::list<std::string> here;
    std::string name;
    struct stat info {};
    while (folder.next(name)) {
        if (name == "." || name == "..") continue;
        // The descent comes before the changeable test, so a folder that may not be renamed itself
        // still has its contents listed. It also puts the subfolder's record ahead of this
        // folder's, so its contents are renamed while the path recorded for them is still valid.
        if (folder.status(name, info) && S_ISDIR(info.st_mode)) {
            DirectoryReader inner(folder, name);
            if (inner.isOpen() && !walk(inner, relative + name + "/", names, folders, count)) return false;
        }
        if (!changeable(relative, name)) continue;
        here.push_back(name);
    }
    if (here.empty()) return true;
    for (const std::string& listed : here) {
        names.emplace(listed, std::string());
        // Exactly maxNames names still pass; the next one ends the whole walk, and
        // listCodepageNames throws away what was gathered.
        if (++count > static_cast<int>(ListingBounds.maxNames)) return false;
    }
    folders.push_back(DirectoryContents{relative, std::move(here)});
    return true;
}

// A new name is one plain component.
bool plainComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c < 32 || c == 127 || c == '/' || c == '\\') return false;
    }
    return true;
}

const char* overwriteRefusal(const std::string& directory, const std::string& name) {
    return Str_Spr(Error_ConversionWouldOverwrite__s_Mess_EN_PRIVATE, clientName(directory, name).c_str());
}

// Every check of the renames of one folder, before anything is renamed.
const char* checkFolder(const CodepageNames& names, const DirectoryContents& folder) {
    std::set<std::string> moving;
    for (const std::string& name : folder.names) {
        // at() finds every listed name, because walk puts each name into the map before it stores
        // the folder's record.
        const std::string& target = names.at(name);
        if (!plainComponent(target)) return String_Invalid_path_Mess_EN_PRIVATE;
        if (target == name) continue;
        // Both ends of a rename must be open to change. changeable gives only yes or no, so the
        // path check is asked again for the refusal text, the source first.
        if (!changeable(folder.directory, name) || !changeable(folder.directory, target)) {
            ClientPath refused;
            const char* text = db_client_path(clientName(folder.directory, name).c_str(), PathAccess::Change, refused);
            if (text == nullptr) text = db_client_path(clientName(folder.directory, target).c_str(), PathAccess::Change, refused);
            return text;
        }
        moving.insert(name);
    }
    // What stays in the folder: every entry now in it that does not move.
    std::set<std::string> staying;
    DirectoryReader reader(normaliseClientName(folder.directory));
    std::string entry;
    while (reader.next(entry)) {
        // Reads the folder as it is now, so entries that were not listed, or appeared after the
        // listing, also count as staying.
        if (moving.count(entry) == 0) staying.insert(entry);
    }
    std::set<std::string> targets;
    for (const std::string& name : folder.names) {
        const std::string& target = names.at(name);
        if (target == name) continue;
        // With a to b and b to a, both names are moving and the swap passes. With a to b alone and
        // b present, b is staying and the rename is refused. The insert fails when two names of
        // the folder share one target.
        if (staying.count(target) != 0 || !targets.insert(target).second) return overwriteRefusal(folder.directory, target);
    }
    return nullptr;
}

void sendProgress(Process* process, int counter) {
    PacketPtr progress(dbp_returnPacket('A', 'S', 'F', 'P', 0, 0, 1));
    if (progress && dbp_addIntegerArg(progress.get(), counter)) {
        const char* failure = db_server_sendPacket(progress.get(), process, false);
        (void)failure;  // a lost progress packet leaves the conversion as it is
    }
}

// One name counted as handled, with progress at most once a second.
void handled(Process* process) {
    ConversionState& conversion = state();
    ++conversion.counter;
    const int64_t now = std::time(nullptr);
    // Compares whole seconds, so many names handled within the same second send one packet at
    // most.
    if (now != conversion.lastTime) {
        sendProgress(process, conversion.counter);
        conversion.lastTime = now;
    }
}

const char* renameIn(const std::string& directory, const std::string& from, const std::string& to) {
    const std::string root = db_data_dir;
    return db_frename((root + directory + from).c_str(), (root + directory + to).c_str());
}

// The renames of one folder. A name whose new name is still waiting to move
// goes to the back; when a whole pass defers every name left, they form a
// cycle, and the first moves to an unused temporary name to break it.
const char* renameFolder(const CodepageNames& names, DirectoryContents& folder, Process* process) {
    struct Pending {
        std::string current;
        std::string target;
    };
    std::list<Pending> queue;
    for (const std::string& name : folder.names) queue.push_back(Pending{name, names.at(name)});
    // Emptied before the first rename, so a later request does not rename this folder's old names
    // again, even if this pass stops halfway.
    folder.names.clear();
    std::size_t deferred = 0;
    while (!queue.empty()) {
        Pending next = queue.front();
        queue.pop_front();
        if (next.current == next.target) {
            handled(process);
            deferred = 0;
            continue;
        }
        bool waiting = false;
        for (const Pending& other : queue) waiting = waiting || other.current == next.target;
        // The popped entry is no longer in the queue, so size() + 1 is the number of names left.
        // For a to b and b to a, each is deferred once; when a comes up again, deferred is 2 and 2
        // < 2 fails, so a is parked.
        if (waiting && deferred < queue.size() + 1) {
            queue.push_back(next);
            ++deferred;
            continue;
        }
        if (waiting) {
            // A cycle: park the name under a temporary one.
            const std::string full = std::string(db_data_dir) + folder.directory;
            InternedString temporary(TempFileName(full.c_str(), "cp", 0));
            if (temporary.get() == nullptr || *temporary.get() == '\0') return String_Write_Failed_Mess_EN_PRIVATE;
            // Cuts the folder path off again, since renameIn and the queue work with names
            // relative to the folder.
            const std::string parked = std::string(temporary.get()).substr(full.size());
            if (const char* failure = renameIn(folder.directory, next.current, parked)) return failure;
            // The parked name keeps its final target and goes to the back. In the swap, b to a now
            // finds a free and runs, then the parked name moves to b. Parking is not counted as
            // handled; the final rename is.
            queue.push_back(Pending{parked, next.target});
            deferred = 0;
            continue;
        }
        if (const char* failure = renameIn(folder.directory, next.current, next.target)) return failure;
        handled(process);
        deferred = 0;
    }
    return nullptr;
}

const char* setFormat(const dbp_packet* request, Process* connection, const char* format) {
    if (const char* failure = setOptionValue(DataFormatOption, format)) {
        return replyOutcome(request, connection, failure);
    }
    return replyDone(request, connection);
}

const char* listConversion(dbp_packet* request, Process* connection) {
    ConversionState& conversion = state();
    conversion.cpNames.clear();
    conversion.dirList.clear();
    conversion.fileCount = listCodepageNames(conversion.cpNames, conversion.dirList, ConfigurationRoot);
    if (conversion.fileCount == 0) return setFormat(request, connection, CurrentDataFormat);
    ListingReply reply(request);
    bool filled = conversion.fileCount > 0 && reply.addInteger(0) && reply.addInteger(conversion.fileCount);
    for (auto at = conversion.cpNames.begin(); filled && at != conversion.cpNames.end(); ++at) {
        filled = reply.addName(at->first.c_str());
    }
    // The state is emptied so that the next request without arguments can list again; otherwise
    // the held names would demand arguments for a listing the client did not receive.
    if (conversion.fileCount < 0 || reply.tooLarge()) {
        conversion.cpNames.clear();
        conversion.dirList.clear();
        conversion.fileCount = 0;
        return replyFailure(request, String_Listing_Too_Large_Mess_EN_PRIVATE, connection);
    }
    return replySuccess(reply.release(), request, connection);
}

const char* renameConversion(dbp_packet* request, Process* connection) {
    ConversionState& conversion = state();
    CodepageNames renamed = conversion.cpNames;
    unsigned index = 0;
    // The map's order is the order in which the names were listed, so argument 0 is the new name
    // of the first listed name. Filling a copy keeps the held names unchanged when an argument is
    // not a string.
    for (auto& [name, target] : renamed) {
        const dbp_arg* argument = dbp_getArg(request, index++);
        if (argument == nullptr || argument->kind != ArgString) {
            return replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
        }
        target = argument->value.string != nullptr ? argument->value.string : "";
    }
    conversion.cpNames = renamed;
    // Starts the clock at the first rename request, so progress is first sent when the second
    // changes, not with the first name.
    if (conversion.lastTime == 0) conversion.lastTime = std::time(nullptr);
    if (const char* failure = renameFiles(conversion.cpNames, conversion.dirList, connection)) {
        return replyOutcome(request, connection, failure);
    }
    return setFormat(request, connection, ConvertedDataFormat);
}

}  // namespace

int listCodepageNames(CodepageNames& names, DirectoryList& folders, const std::string& relativeDirectory) {
    int count = 0;
    DirectoryReader root(normaliseClientName(relativeDirectory));
    if (root.isOpen() && !walk(root, relativeDirectory, names, folders, count)) {
        names.clear();
        folders.clear();
        return -1;
    }
    return count;
}

const char* renameFiles(const CodepageNames& names, DirectoryList& folders, Process* process) {
    // A separate pass over all folders, so that a refusal in the last one leaves the first one
    // untouched on disk.
    for (const DirectoryContents& folder : folders) {
        if (const char* refused = checkFolder(names, folder)) return refused;
    }
    const char* failure = nullptr;
    for (DirectoryContents& folder : folders) {
        failure = renameFolder(names, folder, process);
        if (failure != nullptr) break;
    }
    // Runs after a failed rename too, because earlier names may already have moved; a refusal by
    // the checks returns before this point.
    if (db_data_dir != nullptr) db_index_set_dirty((std::string(db_data_dir) + ConfigurationRoot).c_str());
    return failure;
}

const char* serverFileNameConversion(dbp_packet* request, Process* connection) {
    // With nothing held, only a request without arguments fits, and it lists. With 3 distinct
    // names held, exactly 3 arguments fit, and they rename.
    if (request->argCount != state().cpNames.size()) {
        return replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
    }
    if (request->argCount == 0) return listConversion(request, connection);
    return renameConversion(request, connection);
}

void resetNameConversion() {
    ConversionState& conversion = state();
    conversion = ConversionState();
}

}  // namespace TolvadProtocol
