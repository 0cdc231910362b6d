// Index files: the process-wide cache of their texts, the scan of entries,
// and the crash-safe rewrite of a changed index.
#include "database/IndexFiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "database/DataDirectory.h"
#include "database/DatabaseFileOperations.h"
#include "database/DatabaseMessages.h"
#include "database/PathCheck.h"
#include "general/Buffer.h"
#include "general/FileHelpers.h"
#include "general/FileOperations.h"
#include "general/FileReplacement.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/RetryingCalls.h"
#include "general/ServerTime.h"
#include "general/SkipList.h"

namespace TolvadProtocol {

const char* const DB_index_ext = "ix";

namespace {

// 7 + 1 + 8 + 1 + 8 + 1: the next key, the check word and the time as hexadecimal fields, each
// followed by a blank or, at the end, the line end. The fixed width lets writeHeader overwrite the
// header in place without moving the entries.
constexpr std::size_t HeaderLength = 26;
// Both bounds have exactly seven hexadecimal digits, so a key fills its KeyWidth columns without
// padding.
constexpr uint32_t FirstKey = 0x1000000;
constexpr uint32_t LastKey = 0xfffffff;
constexpr uint32_t CheckConstant = 0x5a17c0de;
constexpr std::size_t KeyWidth = 7;
constexpr std::size_t EntryPrefix = KeyWidth + 1;  // the key and its blank

const char* usageError() { return String_Internal_Usage_Error_Mess_EN_PRIVATE; }

// One cached index file.
struct indexCache {
    // The table's key is this very text, so it must stay alive as long as the entry is in the
    // list.
    InternedString name;  // the full file name, with the "c" suffix
    std::string text;     // the whole file, when it exists and is loaded
    bool exists = false;  // the file had a text (an empty file does not count)
    bool loaded = false;  // text reflects the file
    bool broken = false;  // not empty, and no valid header
    // Survives dropText and a reload, so an index that stays broken is logged once in the life of
    // its cache entry.
    bool brokenLogged = false;
    // The key that the next new entry gets.
    uint32_t nextKey = FirstKey;
    uint32_t checkWord = 0;
    uint32_t time = 0;
    // The table's use counter at the last request; the lowest value is evicted first.
    uint64_t lastUse = 0;
};

// cacheSkip: file name to indexCache, which this table owns.
struct CacheTable {
    SKIP_Item_* list = nullptr;
    std::size_t entries = 0;
    // The sum of the sizes of the texts held. Code that changes the length of an entry's text must
    // adjust it, or eviction works with a wrong total.
    std::size_t bytes = 0;
    uint64_t uses = 0;

    ~CacheTable() { clear(); }
    void clear() {
        if (list == nullptr) return;
        // Only the values are deleted in this walk; the links it follows last until Skip_Delete.
        for (SKIP_Item_* node = list->forward[0]; node != nullptr; node = node->forward[0]) {
            delete static_cast<indexCache*>(node->value);
        }
        Skip_Delete(list);
        list = nullptr;
        entries = bytes = 0;
    }
};

int compareNames(const void* a, const void* b) {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

CacheTable& cache() {
    static CacheTable table;
    return table;
}

IndexWriteFault writeFault = nullptr;

// Asked before each step of writeIndex: true makes the step count as failed without running it.
// With no hook set, nothing is faulted.
bool faulted(IndexWriteStep step) { return writeFault != nullptr && writeFault(step); }

void dropText(indexCache& entry) {
    // An entry that is not loaded has an empty text, so dropping it twice takes nothing off the
    // count the second time.
    cache().bytes -= entry.text.size();
    // Swapping with an empty string gives the memory back, while clear() could keep the capacity.
    std::string().swap(entry.text);
    entry.loaded = false;
}

void removeEntry(indexCache* entry) {
    CacheTable& table = cache();
    // The order matters: the bytes are taken off while the text still has its size, and the list
    // entry goes while the name, its key, is still alive.
    dropText(*entry);
    Skip_DeleteEntry(table.list, entry->name.get());
    --table.entries;
    delete entry;
}

// Drops the least recently used indexes other than `keep` while the cache
// holds more than its limit.
void evictBeyondLimit(const indexCache* keep) {
    CacheTable& table = cache();
    while (table.bytes > IndexCacheLimit) {
        indexCache* oldest = nullptr;
        for (SKIP_Item_* node = table.list->forward[0]; node != nullptr; node = node->forward[0]) {
            auto* entry = static_cast<indexCache*>(node->value);
            if (entry != keep && (oldest == nullptr || entry->lastUse < oldest->lastUse)) oldest = entry;
        }
        // Only `keep` is left, so a single index larger than the limit stays cached.
        if (oldest == nullptr) return;
        removeEntry(oldest);
    }
}

// A field of the header: blanks, then at least one hexadecimal digit, to its
// end.
bool readField(const std::string& text, std::size_t at, std::size_t width, uint32_t& out) {
    // Makes no length check of its own; parseHeader has already made sure that the text covers the
    // whole header. A field "     1f" gives 31, while "1f     " is refused because blanks may only
    // lead.
    std::size_t i = at;
    while (i < at + width && text[i] == ' ') ++i;
    if (i == at + width) return false;
    uint32_t value = 0;
    for (; i < at + width; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    out = value;
    return true;
}

bool parseHeader(indexCache& entry) {
    const std::string& text = entry.text;
    // The size is tested first because the other tests index into the text. Offsets 7 and 16 are
    // the blanks between the fields, offset 25 is the line end.
    if (text.size() < HeaderLength || text[HeaderLength - 1] != '\n' || text[7] != ' ' || text[16] != ' ') return false;
    uint32_t next = 0;
    uint32_t check = 0;
    uint32_t time = 0;
    if (!readField(text, 0, 7, next) || !readField(text, 8, 8, check) || !readField(text, 17, 8, time)) return false;
    if (next < FirstKey || next > LastKey + 1) return false;
    // Stored only once all checks have passed, so a bad header leaves the entry's former values as
    // they were.
    entry.nextKey = next;
    entry.checkWord = check;
    entry.time = time;
    return true;
}

void writeHeader(indexCache& entry) {
    char header[HeaderLength + 1];
    // Short numbers are padded with blanks on the left, which readField skips again. The
    // replacement below takes exactly 26 characters, leaving the terminator out of the text.
    std::snprintf(header, sizeof header, "%7x %8x %8x\n", entry.nextKey, entry.checkWord, entry.time);
    entry.text.replace(0, HeaderLength, header, HeaderLength);
}

uint32_t mix(uint32_t word, uint32_t time) {
    // A rotation left by seven bits: 0x80000001 becomes 0x000000c0. Since each new word is made
    // from the one before, it depends on the earlier changes as well as on the time.
    const uint32_t rotated = (word << 7) | (word >> 25);
    return setHeaderFlag((rotated ^ time) * 0x9e3779b1u);
}

// Loads the index into its cache entry (db_get_index_file and setupEntries):
// the entry, or null with `failure` set.
indexCache* loadIndex(const char* dir, const char* name, const char*& failure) {
    failure = nullptr;
    if (dir == nullptr || name == nullptr) {
        failure = usageError();
        return nullptr;
    }
    // A load can evict other indexes, so a pointer to one entry must not be kept across the
    // loading of another.
    CacheTable& table = cache();
    if (table.list == nullptr) table.list = Skip_CreateM(compareNames, 16);
    const std::string fileName = indexFileName(dir, name, "c");
    void* found = nullptr;
    indexCache* entry = nullptr;
    if (Skip_Find(table.list, fileName.c_str(), &found)) {
        entry = static_cast<indexCache*>(found);
    } else {
        auto made = std::make_unique<indexCache>();
        made->name.reset(Str_Save_Ex(nullptr, fileName.c_str()));
        // If the list does not take the entry, `made` still owns it and frees it together with its
        // name.
        if (Skip_Put(table.list, made->name.get(), made.get(), nullptr) != 1) {
            failure = usageError();
            return nullptr;
        }
        ++table.entries;
        entry = made.release();
    }
    // Counted for cached hits as well, which is what makes the eviction order follow use and not
    // loading.
    entry->lastUse = ++table.uses;
    // A loaded text is used without looking at the disk, so a file changed by other means goes
    // unnoticed until db_index_set_dirty drops the text.
    if (entry->loaded) return entry;

    struct stat info {};
    entry->exists = false;
    entry->broken = false;
    if (sys_unix_stat(fileName.c_str(), &info) == 0) {
        std::unique_ptr<char, decltype(&std::free)> text(read_file(fileName.c_str(), 1), &std::free);
        if (!text) {
            // The entry is returned unloaded along with the failure; indexToChange then removes
            // it.
            failure = String_Read_Failed_Mess_EN_PRIVATE;
            return entry;
        }
        entry->text = text.get();
        table.bytes += entry->text.size();
        // An empty file is treated like a missing one, so that db_index_create gives it a new
        // header.
        entry->exists = !entry->text.empty();
    } else if (errno != ENOENT && errno != ENOTDIR) {
        failure = String_Read_Failed_Mess_EN_PRIVATE;
        return entry;
    }
    // Also reached when the file or its directory does not exist: that is no failure, but a loaded
    // entry with an empty text and `exists` false.
    entry->loaded = true;
    if (entry->exists && !parseHeader(*entry)) {
        entry->broken = true;
        if (!entry->brokenLogged) {
            Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, Log_Unreadable_Index__s_Mess_EN_PRIVATE,
                                               fileName.c_str());
            entry->brokenLogged = true;
        }
    }
    evictBeyondLimit(entry);
    return entry;
}

// An index for changing: the entry, or null with `failure` set. A broken
// index keeps its entry, so that it is logged only once.
indexCache* indexToChange(const char* dir, const char* name, const char*& failure) {
    indexCache* entry = loadIndex(dir, name, failure);
    if (entry == nullptr) return nullptr;
    if (failure != nullptr) {
        // An index that could not be read leaves no cache entry, so the next request tries the
        // disk again.
        removeEntry(entry);
        return nullptr;
    }
    if (entry->broken) {
        failure = usageError();
        return nullptr;
    }
    return entry;
}

// An index for reading: null when it has no entries to read (a missing
// index keeps no cache entry), with `failure` set when it cannot be used.
indexCache* indexToRead(const char* dir, const char* name, const char*& failure) {
    indexCache* entry = indexToChange(dir, name, failure);
    if (entry != nullptr && !entry->exists) {
        // The null returned here comes without a failure, which is how callers tell a missing
        // index from an unusable one.
        removeEntry(entry);
        return nullptr;
    }
    return entry;
}

// One entry line of the text.
struct Entry {
    // Both offsets hold only for the text they were taken from and go stale with its next change;
    // the key and value are copies and stay good.
    std::size_t start;  // of its line
    std::size_t end;    // one past its line end
    std::string key;
    std::string value;
};

// Calls `visit` for each entry in file order until it returns false.
void forEachEntry(const indexCache& entry, const std::function<bool(const Entry&)>& visit) {
    if (!entry.exists) return;
    const std::string& text = entry.text;
    std::size_t at = HeaderLength;
    while (at < text.size()) {
        const std::size_t lineEnd = text.find('\n', at);
        if (lineEnd == std::string::npos) return;  // a last line without a line end
        const std::size_t length = lineEnd - at;
        // Lines of other lengths are passed over but stay in the file. A line of exactly 8
        // characters is an entry with an empty value. The first test must come first, as the
        // unsigned subtraction would wrap on a shorter line.
        if (length >= EntryPrefix && length - EntryPrefix <= IndexValueMax) {
            Entry line{at, lineEnd + 1, text.substr(at, KeyWidth), text.substr(at + EntryPrefix, length - EntryPrefix)};
            // The visitor must not change this entry's text, since the scan goes on in it.
            if (!visit(line)) return;
        }
        at = lineEnd + 1;
    }
}

bool acceptableValue(const char* value) {
    if (value == nullptr) return false;
    const std::size_t length = std::strlen(value);
    // forEachEntry passes over longer values, so one written here would never be found again.
    if (length > IndexValueMax) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        // A line end inside a value would split its entry in two. Bytes from 128 up are accepted,
        // as the character is compared unsigned.
        if (c < 32 || c == 127) return false;
    }
    return true;
}

std::string entryLine(uint32_t key, const char* value) {
    char keyText[EntryPrefix + 1];
    // Key 0x1000002 with the value "inbox" becomes the line "1000002 inbox".
    std::snprintf(keyText, sizeof keyText, "%7x ", key);
    return std::string(keyText) + value + "\n";
}

// The header of a new index, in the entry.
void startIndex(indexCache& entry) {
    entry.nextKey = FirstKey;
    entry.time = static_cast<uint32_t>(ServerTime::timestamp());
    // A new index has no earlier check word to continue from, so its chain starts at the constant.
    entry.checkWord = mix(CheckConstant, entry.time);
    cache().bytes -= entry.text.size();
    // Blanks hold the place of the header, because writeHeader replaces 26 characters that must
    // already be there.
    entry.text.assign(HeaderLength, ' ');
    cache().bytes += entry.text.size();
    writeHeader(entry);
    entry.exists = true;
}

// Replaces the text of the entry, keeping the cache's count of bytes.
void setText(indexCache& entry, std::string text) {
    cache().bytes -= entry.text.size();
    entry.text = std::move(text);
    cache().bytes += entry.text.size();
}

// db_write_index_file: the crash-safe rewrite of the index's file.
const char* writeIndex(indexCache& entry) {
    const std::string current = entry.name.get();
    // The three files differ in the last character of their names: c is the current text, n the
    // new one, b the backup.
    const std::string stem = current.substr(0, current.size() - 1);
    const std::string fresh = stem + "n";
    const std::string backup = stem + "b";
    // The new text goes into a file of its own, so a crash before the rename leaves the current
    // file whole.
    bool ok = !faulted(IndexWriteStep::WriteNew) && write_file(fresh.c_str(), entry.text.c_str(), 0);
    if (ok) {
        // Flushed before the rename; otherwise a crash could leave the current name on a file
        // whose contents never reached the disk.
        const char* failure = faulted(IndexWriteStep::FlushNew) ? usageError() : flushFileToDisk(fresh);
        Str_Delete_Ex(nullptr, failure);
        ok = failure == nullptr;
    }
    struct stat info {};
    // On the first write there is no current file, and so nothing to back up.
    if (ok && sys_unix_stat(current.c_str(), &info) == 0) {
        // A hard link cannot replace an existing name, so the old backup has to go first. The new
        // link then keeps the old contents reachable after the rename has taken the current name
        // away from them.
        ok = !faulted(IndexWriteStep::RemoveBackup) &&
             (sys_unix_unlink(backup.c_str()) == 0 || errno == ENOENT);
        if (ok) {
            const char* failure =
                faulted(IndexWriteStep::LinkBackup) ? usageError() : sys_unix_create_hard_link(current.c_str(), backup.c_str());
            Str_Delete_Ex(nullptr, failure);
            ok = failure == nullptr;
        }
    }
    // The rename replaces the current file in one step: whoever opens it gets the whole old text
    // or the whole new one.
    if (ok) ok = !faulted(IndexWriteStep::RenameNew) && sys_unix_rename(fresh.c_str(), current.c_str()) == 0;
    if (ok) {
        // Makes the rename itself last through a crash. A failure here is reported although the
        // new file is already in place.
        const char* failure = faulted(IndexWriteStep::FlushDirectory) ? usageError() : flushDirectoryOf(current);
        Str_Delete_Ex(nullptr, failure);
        ok = failure == nullptr;
    }
    if (!ok) {
        // Whichever step failed, the cached text may differ from the file, so it is dropped and
        // the next use reads what is really there.
        dropText(entry);
        return String_Write_Failed_Mess_EN_PRIVATE;
    }
    entry.loaded = true;
    return nullptr;
}

// Removes the lines of the entries, given in file order, from the text.
void removeLines(indexCache& entry, const std::vector<Entry>& lines) {
    std::string text;
    text.reserve(entry.text.size());
    std::size_t from = 0;
    // Copies the stretches between the removed lines. With lines at 26 to 40 and 60 to 75 in a
    // text of 90, it keeps 0 to 26, 40 to 60 and 75 to 90. Lines out of order would make
    // line.start - from wrap.
    for (const Entry& line : lines) {
        text.append(entry.text, from, line.start - from);
        from = line.end;
    }
    text.append(entry.text, from, std::string::npos);
    setText(entry, std::move(text));
}

// The data file of a removed entry, as db_index_delete names it.
std::string dataFileName(const char* dir, const char* prefix, const std::string& key) {
    return std::string(dir) + "/" + prefix + key + ".dt";
}

// Null when a client may change both copies of the data file.
const char* dataFileRefused(const std::string& path) {
    const std::string root = db_data_dir != nullptr ? db_data_dir : "";
    // The root must be followed by a slash, so with the root "/srv/db" a path under "/srv/db2" is
    // refused. Without a root, every path is.
    if (root.empty() || path.compare(0, root.size(), root) != 0 || path.size() <= root.size() ||
        path[root.size()] != '/') {
        return String_Invalid_path_Mess_EN_PRIVATE;
    }
    const std::string relative = path.substr(root.size());
    for (const char* suffix : {"c", "b"}) {
        ClientPath checked;
        if (const char* refused = db_client_path((relative + suffix).c_str(), PathAccess::Change, checked)) return refused;
    }
    return nullptr;
}

}  // namespace

std::string indexFileName(const char* dir, const char* name, const char* suffix) {
    std::string fileName;
    StringSprl(fileName, Fm_IndexFile__s_s_s_s_Mess_EN_PRIVATE, dir, name, DB_index_ext, suffix);
    return fileName;
}

// Clears the one bit among the upper sixteen that the low four bits select: 0x00ff0003 selects bit
// 19 and becomes 0x00f70003. The low bits stay as they are, so a second call changes nothing.
uint32_t setHeaderFlag(uint32_t word) { return word & ~(uint32_t{1} << (16 + (word & 15))); }

const char* db_index_list(const char* dir, const char* name, void (*each)(char*), SKIP_Item_* into, dbi_list what) {
    const char* failure = nullptr;
    indexCache* entry = indexToRead(dir, name, failure);
    // For a missing index the failure is null as well, so listing it succeeds without a single
    // entry.
    if (entry == nullptr) return failure;
    intptr_t position = 0;
    forEachEntry(*entry, [&](const Entry& line) {
        std::string text = what == dbi_keys ? line.key : line.value;
        if (each != nullptr) {
            // The callback gets a writable copy that lasts only for the call. It must not use the
            // index cache, since an eviction or a change there could free the text being scanned.
            each(&text[0]);
        } else if (into != nullptr && what == dbi_pairs) {
            char* value = Str_Save_Ex(nullptr, line.value.c_str());
            char* key = Str_Save_Ex(nullptr, line.key.c_str());
            // The value is the list's key here, and the index key is what it leads to. If the list
            // does not take the pair, both interned references are given back.
            if (Skip_Put(into, value, key, nullptr) != 1) {
                Str_Delete_Ex(nullptr, value);
                Str_Delete_Ex(nullptr, key);
            }
        } else if (into != nullptr) {
            char* interned = Str_Save_Ex(nullptr, text.c_str());
            // Lists of keys or values alone are keyed 0, 1, 2 and so on, in file order.
            if (Skip_Put(into, reinterpret_cast<void*>(position++), interned, nullptr) != 1) {
                Str_Delete_Ex(nullptr, interned);
            }
        }
        return true;
    });
    return nullptr;
}

const char* db_index_get(const char* dir, const char* name, const char* byValue, const char* byKey, char** out) {
    // Cleared before the arguments are checked, so that the caller finds null after any failure.
    if (out != nullptr) *out = nullptr;
    if (out == nullptr || dir == nullptr || name == nullptr || (byValue == nullptr && byKey == nullptr)) {
        return usageError();
    }
    if (byValue != nullptr && byKey != nullptr) return String_Index_Entry_Not_Found_Mess_EN_PRIVATE;
    const char* failure = nullptr;
    indexCache* entry = indexToRead(dir, name, failure);
    if (failure != nullptr) return failure;
    if (entry == nullptr) return String_Index_Entry_Not_Found_Mess_EN_PRIVATE;
    forEachEntry(*entry, [&](const Entry& line) {
        if (byKey != nullptr && line.key == byKey) *out = Str_Save_Ex(nullptr, line.value.c_str());
        if (byValue != nullptr && line.value == byValue) *out = Str_Save_Ex(nullptr, line.key.c_str());
        // The scan ends at the first match, so of several entries with the same value the earliest
        // in the file is taken.
        return *out == nullptr;
    });
    return *out != nullptr ? nullptr : String_Index_Entry_Not_Found_Mess_EN_PRIVATE;
}

const char* db_index_create(const char* dir, const char* name, const char* value, char** key) {
    if (key == nullptr || !acceptableValue(value)) return usageError();
    const char* failure = nullptr;
    indexCache* entry = indexToChange(dir, name, failure);
    if (entry == nullptr) return failure;
    bool present = false;
    forEachEntry(*entry, [&](const Entry& line) {
        present = line.value == value;
        return !present;
    });
    // A value already present counts as success: nothing is written and *key is left untouched, so
    // a caller who must tell the cases apart sets it beforehand.
    if (present) return nullptr;
    if (!entry->exists) startIndex(*entry);
    if (entry->nextKey > LastKey) return usageError();

    const uint32_t newKey = entry->nextKey;
    std::string text = entry->text + entryLine(newKey, value);
    setText(*entry, std::move(text));
    // The next key only rises, so deleting an entry does not free its key for another one, whose
    // data file would then bear the same name.
    ++entry->nextKey;
    entry->time = static_cast<uint32_t>(std::time(nullptr));
    entry->checkWord = mix(entry->checkWord, entry->time);
    writeHeader(*entry);
    // After a failed write the raised next key does not linger: the text is dropped, and the next
    // load takes the header from the file.
    if (const char* written = writeIndex(*entry)) return written;
    char keyText[KeyWidth + 1];
    std::snprintf(keyText, sizeof keyText, "%7x", newKey);
    *key = Str_Save_Ex(nullptr, keyText);
    return nullptr;
}

const char* db_index_rename_entry(const char* dir, const char* name, const char* oldValue, const char* newValue) {
    if (oldValue == nullptr || !acceptableValue(newValue)) return usageError();
    const char* failure = nullptr;
    indexCache* entry = indexToChange(dir, name, failure);
    if (entry == nullptr) return failure;
    std::vector<Entry> found;
    forEachEntry(*entry, [&](const Entry& line) {
        if (line.value == oldValue) found.push_back(line);
        // Stops after the first match, so one entry at most is renamed.
        return found.empty();
    });
    if (found.empty()) {
        if (!entry->exists) removeEntry(entry);
        return nullptr;
    }
    removeLines(*entry, found);
    // The entry keeps its key but moves to the end of the file: renaming a to d in a, b, c gives
    // b, c, d. The key comes from the copy in `found`, as the line itself is already gone from the
    // text.
    std::string text = entry->text + found.front().key + " " + newValue + "\n";
    setText(*entry, std::move(text));
    return writeIndex(*entry);
}

const char* db_index_delete(const char* dir, const char* name, const std::set<std::string>& values, const char* prefix) {
    const char* failure = nullptr;
    indexCache* entry = indexToChange(dir, name, failure);
    if (entry == nullptr) return failure;
    std::vector<Entry> removed;
    forEachEntry(*entry, [&](const Entry& line) {
        if (values.count(line.value) != 0) removed.push_back(line);
        return true;
    });
    if (removed.empty()) {
        if (!entry->exists) removeEntry(entry);
        return nullptr;
    }
    const bool purge = prefix != nullptr && *prefix != '\0';
    if (purge) {
        // All names are checked before anything changes, so a single refusal leaves the index and
        // the data files as they were.
        for (const Entry& line : removed) {
            if (const char* refused = dataFileRefused(dataFileName(dir, prefix, line.key))) return refused;
        }
    }
    removeLines(*entry, removed);
    // The index is written before the data files are deleted: a crash in between leaves files
    // without an entry, not entries whose files are gone.
    if (const char* written = writeIndex(*entry)) return written;
    if (purge) {
        for (const Entry& line : removed) {
            const std::string dataFile = dataFileName(dir, prefix, line.key);
            // By now the entries are gone for good, so a data file that cannot be deleted is only
            // logged and the call still succeeds.
            if (const char* notDeleted = db_fcdelete(dataFile.c_str(), CachePolicyCachedWithBackup)) {
                Debug::Logger::getLogger().writeLn(Debug::Logger::LogMinimal, Log_Unable_To_Purge_Index__s_Mess_EN_PRIVATE,
                                                   notDeleted);
                Str_Delete_Ex(nullptr, notDeleted);
            }
        }
    }
    return nullptr;
}

const char* db_index_delete(const char* dir, const char* name, const char* value) {
    if (value == nullptr) return usageError();
    // Without a prefix no data file is touched.
    return db_index_delete(dir, name, std::set<std::string>{value}, nullptr);
}

void db_index_set_dirty(const char* prefix) {
    CacheTable& table = cache();
    if (prefix == nullptr || table.list == nullptr) return;
    const std::size_t length = std::strlen(prefix);
    for (SKIP_Item_* node = table.list->forward[0]; node != nullptr; node = node->forward[0]) {
        auto* entry = static_cast<indexCache*>(node->value);
        // Compares plain characters, not path parts, so "/srv/a" also matches names under
        // "/srv/ab"; that costs no more than a reload. The entries themselves stay in the table,
        // which keeps this walk valid.
        if (std::strncmp(entry->name.get(), prefix, length) == 0) dropText(*entry);
    }
}

void setIndexWriteFault(IndexWriteFault fault) { writeFault = fault; }

// Includes entries whose text has been dropped.
std::size_t indexCacheEntries() { return cache().entries; }

std::size_t indexCacheBytes() { return cache().bytes; }

// Frees every entry, so no pointer from an earlier load may be used afterwards; the next load
// makes a new list.
void resetIndexCache() { cache().clear(); }

}  // namespace TolvadProtocol
