// The open-file list: nodes belong to the connection that opened them, and
// an ending connection's files are closed.
#include "database/FileList.h"

#include "database/DatabaseFile.h"
#include "database/DatabaseFileOperations.h"
#include "database/LockList.h"
#include "tests/database/FakeConnections.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>

namespace {

using namespace TolvadProtocol;
using testsupport::FakeConnectionHooks;
using testsupport::TempDir;

// Registers open files in the global file list under fake connections and checks who can find,
// remove and close them. Adding a file also records its handle with the connection, and lookups
// and removals go by handle and connection together. Ending a connection through
// serv_abandonAllLocks walks those recorded handles, so both lists and the hooks must be in place
// while it runs. Whether a file is really closed is asked of the system, not of the list.
const std::string UnknownHandle = "protocol argument error";

class FileListTest : public testing::Test {
protected:
    void SetUp() override {
        serv_initLockList();
        serv_initFileList();
        hooks.connect();
        hooks.connect();
    }
    // Connections are abandoned while both lists still exist, since that step looks handles up in
    // the file list.
    void TearDown() override {
        serv_abandonAllLocks(hooks[1].process());
        serv_abandonAllLocks(hooks[2].process());
        serv_disposeFileList();
        serv_disposeLockList();
    }

    TolvadProtocol::DBFILE* openFile(const std::string& name) {
        TolvadProtocol::DBFILE* file = nullptr;
        EXPECT_EQ(db_sys_file_open(dir.write(name, "x").c_str(), "r", &file), nullptr);
        return file;
    }

    // F_GETFD changes nothing and fails with EBADF for a closed descriptor; another error still
    // counts as open.
    static bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

    TempDir dir;
    FakeConnectionHooks hooks;
};

TEST_F(FileListTest, AHandleIsKnownOnlyToItsOwner) {
    TolvadProtocol::DBFILE* file = openFile("a.dtc");
    char name[] = "/a.dt";
    ASSERT_EQ(serv_addFile(name, file, hooks[1].process()), nullptr);
    const int handle = file->getHandle();
    EXPECT_EQ(hooks[1].handles, OpenHandleList{handle});

    FileNode* node = nullptr;
    ASSERT_EQ(serv_lookupFile(handle, &node, hooks[1].process()), nullptr);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(std::string(node->name), "/a.dt");
    EXPECT_EQ(node->file, file);
    EXPECT_EQ(node->writeError, nullptr);

    EXPECT_EQ(serv_lookupFile(handle, &node, hooks[2].process()), UnknownHandle);
    // A failed lookup clears the node, which still pointed at the first result.
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(serv_lookupFile(handle + 1000, &node, hooks[1].process()), UnknownHandle);

    // Another connection can neither remove nor close it.
    EXPECT_EQ(serv_removeFile(handle, hooks[2].process()), nullptr);
    // The second connection has no handles recorded, so ending it succeeds and touches nothing of
    // the first.
    EXPECT_EQ(serv_abandonAllLocks(hooks[2].process()), nullptr);
    EXPECT_EQ(serv_lookupFile(handle, &node, hooks[1].process()), nullptr);
    EXPECT_TRUE(descriptorOpen(handle));

    EXPECT_EQ(serv_removeFile(handle, hooks[1].process()), nullptr);
    EXPECT_TRUE(hooks[1].handles.empty());
    EXPECT_EQ(serv_lookupFile(handle, &node, hooks[1].process()), UnknownHandle);
    EXPECT_TRUE(descriptorOpen(handle));  // removing does not close
    EXPECT_EQ(db_fclose(file), nullptr);
}

TEST_F(FileListTest, AnEndingConnectionClosesItsFiles) {
    TolvadProtocol::DBFILE* first = openFile("a.dtc");
    TolvadProtocol::DBFILE* second = openFile("b.dtc");
    char a[] = "/a.dt";
    char b[] = "/b.dt";
    ASSERT_EQ(serv_addFile(a, first, hooks[1].process()), nullptr);
    ASSERT_EQ(serv_addFile(b, second, hooks[1].process()), nullptr);
    // The numbers are taken now because the files are closed below, after which the pointers must
    // not be used.
    const int firstHandle = first->getHandle();
    const int secondHandle = second->getHandle();
    // The newest handle stands first.
    EXPECT_EQ(hooks[1].handles, (OpenHandleList{secondHandle, firstHandle}));
    hooks[1].handles.push_back(9999);  // a handle nobody registered

    // The unknown 9999 makes the call report an error, but the two real files are still closed and
    // the handle list emptied.
    EXPECT_EQ(serv_abandonAllLocks(hooks[1].process()), UnknownHandle);
    EXPECT_TRUE(hooks[1].handles.empty());
    EXPECT_FALSE(descriptorOpen(firstHandle));
    EXPECT_FALSE(descriptorOpen(secondHandle));
    FileNode* node = nullptr;
    EXPECT_EQ(serv_lookupFile(firstHandle, &node, hooks[1].process()), UnknownHandle);
    // The head node has no successor, so the list is empty.
    EXPECT_EQ(FileList.list->forward[0], nullptr);
}

TEST_F(FileListTest, BadArguments) {
    char name[] = "/a.dt";
    TolvadProtocol::DBFILE* file = openFile("a.dtc");
    EXPECT_EQ(serv_addFile(nullptr, file, hooks[1].process()), std::string("Invalid parameter"));
    EXPECT_EQ(serv_addFile(name, nullptr, hooks[1].process()), std::string("Invalid parameter"));
    EXPECT_EQ(serv_addFile(name, file, nullptr), std::string("Invalid parameter"));
    EXPECT_TRUE(hooks[1].handles.empty());
    // A refused add takes no ownership, so the test closes the file itself.
    EXPECT_EQ(db_fclose(file), nullptr);
}

}  // namespace
