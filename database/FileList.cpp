/*
 * Keeps the register of open files as one skip list from handle number to an owned node, in step
 * with each connection's own list of handles. Adding enters the node in the register first and the
 * handle in the connection's list second; removing takes them out in the same order. Lookup and
 * removal both go through findNode and then compare the node's owner with the asking connection,
 * so a foreign handle is treated just like an unknown one.
 */
#include "database/FileList.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "database/ConnectionHooks.h"
#include "database/DatabaseFile.h"
#include "database/DatabaseMessages.h"
#include "general/InternedStrings.h"

namespace TolvadProtocol {

filellist FileList;

namespace {

// The number itself is the key, not an address. Widening through intptr_t keeps the sign, so a
// query result's handle of -3 is still -3 when the list compares it.
void* handleKey(int handle) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(handle));
}

// Makes no owner check; callers compare node->owner themselves.
FileNode* findNode(int handle) {
    void* node = nullptr;
    if (!FileList.list || !Skip_Find(FileList.list, handleKey(handle), &node)) return nullptr;
    return static_cast<FileNode*>(node);
}

struct FileNodeDeleter {
    void operator()(FileNode* node) const {
        Str_Delete_Ex(nullptr, node->name);
        delete node;
    }
};
using OwnedFileNode = std::unique_ptr<FileNode, FileNodeDeleter>;

}  // namespace

const char* serv_initFileList() {
    serv_disposeFileList();
    serv_genInitListInteger(&FileList);
    return nullptr;
}

const char* serv_disposeFileList() {
    if (!FileList.list) return nullptr;
    // The walk frees the values but leaves the links alone, so it can step on from a node whose
    // value is gone.
    for (SKIP_Item_* node = FileList.list->forward[0]; node; node = node->forward[0]) {
        OwnedFileNode(static_cast<FileNode*>(node->value)).reset();
    }
    serv_genDisposeList(&FileList);
    return nullptr;
}

const char* serv_addFile(char* name, DBFILE* file, Process* process) {
    if (!name || !file || !process) return String_Invalid_Parameter_Mess_EN_PRIVATE;
    if (!FileList.list) serv_genInitListInteger(&FileList);
    if (!FileList.list) return String_Database_Error_Mess_EN_PRIVATE;

    const int32_t handle = file->getHandle();
    // Held here until the register has taken the node, so that the failure return below gives back
    // the name as well.
    OwnedFileNode node(new FileNode{Str_Save_Ex(nullptr, name), file, nullptr, process});
    SKIP_Item_* slot = nullptr;
    const int put = Skip_Put(FileList.list, handleKey(handle), node.get(), &slot);
    if (put < 0) return String_Database_Error_Mess_EN_PRIVATE;
    if (put == 0) {
        // A node left behind under a handle number the system gave out again.
        OwnedFileNode(static_cast<FileNode*>(slot->value)).reset();
        slot->value = node.get();
    }
    node.release();
    connectionHooks().openHandles(*process).push_front(handle);
    return nullptr;
}

const char* serv_lookupFile(int handle, FileNode** out, Process* process) {
    FileNode* node = findNode(handle);
    if (!node || !process || node->owner != process) {
        if (out) *out = nullptr;
        return String_Protocol_Argument_Error_Mess_EN_PRIVATE;
    }
    if (out) *out = node;
    return nullptr;
}

const char* serv_removeFile(int handle, Process* process) {
    FileNode* node = findNode(handle);
    if (!node || !process || node->owner != process) return nullptr;
    // The entry leaves the register before its node is freed, else a later findNode would return a
    // dangling pointer.
    Skip_DeleteEntry(FileList.list, handleKey(handle));
    OwnedFileNode(node).reset();
    OpenHandleList& handles = connectionHooks().openHandles(*process);
    auto entry = std::find(handles.begin(), handles.end(), handle);
    if (entry != handles.end()) handles.erase(entry);
    return nullptr;
}

}  // namespace TolvadProtocol
