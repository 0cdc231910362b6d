// Files and directories on a real temporary directory: copy, rename, delete,
// the recursive delete, opening, creation, tests, sizes and names. Failures
// use causes that root meets too (missing paths, directories, /dev/full).
#include "general/AccessModes.h"
#include "general/FileOperations.h"
#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"
#include "general/UserFileOperations.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using testsupport::TempDir;

namespace {

// Gives each test its own directory and checks afterwards that the failure texts were released.
// The tests pass results through taken, which releases them, and compare catalogue texts directly
// by address.
class FileOperations : public ::testing::Test {
protected:
    void TearDown() override {
        // The maker is shared by the whole process; null brings back the default, so a recording
        // maker does not reach the next test.
        setParentDirectoryMaker(nullptr);
        EXPECT_EQ(StrTab_Entries(), 0) << "a failure text was not released";
        StrTab_Delete();
    }
    TempDir dir;
};

// The text of a result, released after reading; catalogue texts stay.
std::string taken(const char* result) {
    if (!result) return "(null)";
    std::string text = result;
    // Only texts counted in the string table are released; a catalogue text or a literal has no
    // count there. The copy comes first because the release may free the text.
    if (StrTab_Count(result) > 0) Str_Delete_Ex(nullptr, result);
    return text;
}

// The brackets matter: the newline and path must form a std::string first, because two C strings
// cannot be added.
std::string failure(int error, const std::string& path) { return std::strerror(error) + ("\n" + path); }

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Every byte value, several times over, longer than a stdio buffer.
std::string binaryContent() {
    std::string bytes;
    // 64 rounds of 256 values give 16384 bytes, including zero bytes and line ends, which a
    // text-minded copy would damage.
    for (int round = 0; round < 64; ++round)
        for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
    return bytes;
}

}  // namespace

TEST_F(FileOperations, CopyKeepsEveryByteAndReplacesTheDestination) {
    std::string source = dir.write("src.bin", binaryContent());
    std::string target = dir.write("dst.bin", "old and longer content that must go");
    // Paths are normalised before use.
    std::string messy = dir.path() + "//dst.bin/";
    EXPECT_EQ(taken(sys_unix_copy_file(source.c_str(), messy.c_str())), "(null)");
    EXPECT_EQ(TempDir::read(target), binaryContent());

    // Copying an empty file must cut the 16384 bytes now in the target to none.
    std::string empty = dir.write("empty", "");
    EXPECT_EQ(taken(sys_unix_copy_file(empty.c_str(), target.c_str())), "(null)");
    EXPECT_EQ(TempDir::read(target), "");
}

TEST_F(FileOperations, CopyFailuresNameThePathAndLoseNothing) {
    std::string kept = dir.write("kept", "keep me");
    std::string missing = dir.file("missing");

    // A missing source fails before the destination is touched.
    EXPECT_EQ(taken(sys_unix_copy_file(missing.c_str(), kept.c_str())),
              failure(ENOENT, missing) + "\n" + missing);
    EXPECT_EQ(TempDir::read(kept), "keep me");

    std::string subdirectory = dir.file("sub");
    ASSERT_EQ(mkdir(subdirectory.c_str(), 0700), 0);
    // When a file cannot be opened, the path appears twice: once in the failure text and once more
    // after it. The read and write failures below carry it once.
    EXPECT_EQ(taken(sys_unix_copy_file(kept.c_str(), subdirectory.c_str())),
              failure(EISDIR, subdirectory) + "\n" + subdirectory);

    // A read failure is a failure, not an empty copy.
    std::string target = dir.file("from-directory");
    // On Linux a directory can be opened for reading, and EISDIR comes only from the first read.
    EXPECT_EQ(taken(sys_unix_copy_file(subdirectory.c_str(), target.c_str())), failure(EISDIR, subdirectory));

    // Write failures show when the buffered bytes reach the device.
    EXPECT_EQ(taken(sys_unix_copy_file(kept.c_str(), "/dev/full")), failure(ENOSPC, "/dev/full"));
    // The seven bytes of kept fit into the stdio buffer and fail only when flushed; this file
    // exceeds the buffer and can fail in the middle of the copy.
    std::string large = dir.write("large", binaryContent());
    EXPECT_EQ(taken(sys_unix_copy_file(large.c_str(), "/dev/full")), failure(ENOSPC, "/dev/full"));

    // Copying a file onto itself, directly or through a link, would empty it.
    std::string link = dir.file("link-to-kept");
    ASSERT_EQ(symlink(kept.c_str(), link.c_str()), 0);
    // The same file has to be recognised under three spellings, so comparing path texts would not
    // be enough. The message repeats the destination as given, with its "/./".
    for (const std::string& same : {kept, link, dir.path() + "/./kept"}) {
        EXPECT_EQ(taken(sys_unix_copy_file(kept.c_str(), same.c_str())),
                  std::string("source and destination are the same file\n") + same);
    }
    EXPECT_EQ(TempDir::read(kept), "keep me");

    // EXPECT_EQ on C strings compares addresses, so this demands the catalogue text itself, which
    // must not be released.
    EXPECT_EQ(sys_unix_copy_file(nullptr, kept.c_str()), String_Null_Filename_Mess_EN_PRIVATE);
    EXPECT_EQ(sys_unix_copy_file(kept.c_str(), nullptr), String_Null_Filename_Mess_EN_PRIVATE);
}

TEST_F(FileOperations, RenameAndDeleteNameTheSourcePath) {
    std::string from = dir.write("a", "A");
    std::string to = dir.file("b");
    EXPECT_EQ(taken(sys_unix_rename_file(from.c_str(), to.c_str())), "(null)");
    EXPECT_FALSE(exists(from));
    EXPECT_EQ(TempDir::read(to), "A");

    // The first rename has already taken the source away.
    EXPECT_EQ(taken(sys_unix_rename_file(from.c_str(), to.c_str())), failure(ENOENT, from));
    std::string subdirectory = dir.file("sub");
    ASSERT_EQ(mkdir(subdirectory.c_str(), 0700), 0);
    // The directory at the destination causes the error, but the message still names the source.
    EXPECT_EQ(taken(sys_unix_rename_file(to.c_str(), subdirectory.c_str())), failure(EISDIR, to));
    EXPECT_EQ(sys_unix_rename_file(nullptr, to.c_str()), String_Null_Filename_Mess_EN_PRIVATE);

    EXPECT_EQ(taken(sys_unix_delete_file(to.c_str())), "(null)");
    EXPECT_FALSE(exists(to));
    EXPECT_EQ(taken(sys_unix_delete_file(to.c_str())), failure(ENOENT, to));
    // Linux answers EISDIR when unlink is called on a directory; directories have their own
    // delete.
    EXPECT_EQ(taken(sys_unix_delete_file(subdirectory.c_str())), failure(EISDIR, subdirectory));
    EXPECT_EQ(sys_unix_delete_file(nullptr), String_Null_Filename_Mess_EN_PRIVATE);
}

TEST_F(FileOperations, RecursiveDeleteRemovesLinksWithoutEnteringThem) {
    // Lives outside the deleted tree, so a link that was followed would show as a loss here.
    TempDir outside;
    std::string outsideFile = outside.write("precious", "P");
    std::string outsideTree = outside.write("tree/inner", "I");

    std::string root = dir.file("root");
    dir.write("root/a/b/c/file", "x");
    dir.write("root/top", "y");
    ASSERT_EQ(symlink(outsideFile.c_str(), (root + "/a/to-file").c_str()), 0);
    // Entering this link would delete inner, so the walk must judge entries without following
    // links.
    ASSERT_EQ(symlink(outside.file("tree").c_str(), (root + "/a/b/to-tree").c_str()), 0);
    // Its target does not exist, so a test that follows links would fail with ENOENT and leave the
    // entry behind.
    ASSERT_EQ(symlink("/nowhere/at/all", (root + "/dangling").c_str()), 0);
    // Opening a fifo for reading can block until a writer comes; it has to be unlinked without
    // being opened.
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);

    // The trailing slash must not get in the way of removing the root itself.
    EXPECT_EQ(taken(sys_unix_dir_delete((root + "/").c_str())), "(null)");
    EXPECT_FALSE(exists(root));
    EXPECT_EQ(TempDir::read(outsideFile), "P");
    EXPECT_EQ(TempDir::read(outsideTree), "I");

    // A path that is itself a link to a directory: the link goes, the
    // directory stays whole.
    std::string link = dir.file("link-to-tree");
    ASSERT_EQ(symlink(outside.file("tree").c_str(), link.c_str()), 0);
    EXPECT_EQ(taken(sys_unix_dir_delete(link.c_str())), "(null)");
    EXPECT_FALSE(exists(link));
    EXPECT_EQ(TempDir::read(outsideTree), "I");

    // The root is already gone, so a second delete reports ENOENT instead of passing as done.
    EXPECT_EQ(taken(sys_unix_dir_delete(root.c_str())), failure(ENOENT, root));
    // A plain file is refused, not deleted: this call is for directories and links to them.
    EXPECT_EQ(taken(sys_unix_dir_delete(outsideFile.c_str())), failure(ENOTDIR, outsideFile));
    EXPECT_EQ(sys_unix_dir_delete(nullptr), String_Null_Filename_Mess_EN_PRIVATE);
}

TEST_F(FileOperations, SharedReadModeRefusesWhatIsNoRegularFile) {
    std::string subdirectory = dir.file("sub");
    ASSERT_EQ(mkdir(subdirectory.c_str(), 0700), 0);
    // A non-null dummy that is never used as a stream; finding null afterwards proves that the
    // call cleared it.
    FILE* file = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(taken(sys_unix_open_file(subdirectory.c_str(), SRead, &file, 1)),
              "illegal file type\n" + subdirectory);
    EXPECT_EQ(file, nullptr);

    // Only the shared text itself asks for the check, and only with the flag.
    char privateRead[] = "r";
    for (auto [mode, flag] : {std::pair<const char*, unsigned>{privateRead, 1}, {SRead, 0}}) {
        // Without the check, the directory opens like a file, and the caller gets a stream that it
        // must close.
        EXPECT_EQ(taken(sys_unix_open_file(subdirectory.c_str(), mode, &file, flag)), "(null)");
        ASSERT_NE(file, nullptr);
        fclose(file);
    }

    // The check lets a regular file through, with the same mode and flag that refused the
    // directory.
    std::string regular = dir.write("plain", "text");
    EXPECT_EQ(taken(sys_unix_open_file(regular.c_str(), SRead, &file, 1)), "(null)");
    ASSERT_NE(file, nullptr);
    fclose(file);

    std::string missing = dir.file("missing");
    EXPECT_EQ(taken(sys_unix_open_file(missing.c_str(), SRead, &file)), failure(ENOENT, missing));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(sys_unix_open_file(nullptr, SRead, &file), String_Null_Filename_Mess_EN_PRIVATE);
    // Both missing arguments are reported, each with its own text, before any file is opened.
    EXPECT_EQ(sys_unix_open_file(regular.c_str(), SRead, nullptr), String_Null_Filehandle_Mess_EN_PRIVATE);
}

TEST_F(FileOperations, DirectoryModesFromOctalText) {
    struct Case {
        const char* text;
        mode_t mode;
    };
    // The process mask would take bits out of the requested modes: under 022, a wrong 0775 would
    // pass for 0755.
    mode_t previous = umask(0);
    int number = 0;
    // Text is read as octal with or without a leading zero. Anything else falls back to 0700:
    // null, empty, zero, a value too large, or a wrong character. "0789" is refused as a whole,
    // not read up to its 7.
    for (const Case& c : {Case{"0755", 0755}, Case{"750", 0750}, Case{"0", 0700}, Case{"", 0700},
                          Case{nullptr, 0700}, Case{"0x1f", 0700}, Case{"0789", 0700}, Case{"0000", 0700},
                          Case{"177777", 0700}}) {
        std::string path = dir.file("d" + std::to_string(number++));
        EXPECT_EQ(taken(sys_unix_create_directory(path.c_str(), c.text)), "(null)");
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // The mask removes the file type bits, leaving permissions and the set-id and sticky bits.
        EXPECT_EQ(info.st_mode & 07777, c.mode) << (c.text ? c.text : "(null)");
    }
    umask(previous);

    // The first row of the loop made this directory.
    std::string existing = dir.file("d0");
    EXPECT_EQ(taken(sys_unix_create_directory(existing.c_str())), failure(EEXIST, existing));
    EXPECT_EQ(sys_unix_create_directory(nullptr), String_Null_Directory_Name_Mess_EN_PRIVATE);
}

TEST_F(FileOperations, ExistenceTypesAndSixtyFourBitSizes) {
    std::string file = dir.write("file", "12345");
    // Neither 0 nor 1, so the call must have set the value checked below.
    unsigned found = 7;
    EXPECT_EQ(sys_unix_file_exists(file.c_str(), 0, found), nullptr);
    EXPECT_EQ(found, 1u);
    // The returned text reports only whether the test could be made; a missing file is a valid
    // answer, given through found.
    EXPECT_EQ(sys_unix_file_exists(dir.file("missing").c_str(), 0, found), nullptr);
    EXPECT_EQ(found, 0u);
    // Under a file: ENOTDIR, which is a failure to test, not a missing file.
    std::string underFile = file + "/inner";
    EXPECT_EQ(sys_unix_file_exists(underFile.c_str(), 0, found), String_File_Access_Failed_Mess_EN_PRIVATE);
    EXPECT_EQ(found, 0u);
    // The short form has no way to report an error, so a failed test also reads as false.
    EXPECT_FALSE(sys_unix_file_exists(underFile.c_str()));
    EXPECT_TRUE(sys_unix_file_exists(file.c_str()));
    // A null name is not reported as an error here, unlike in the copy, rename and delete calls.
    EXPECT_EQ(sys_unix_file_exists(nullptr, 0, found), nullptr);

    EXPECT_TRUE(normal_unix_file(file.c_str()));
    EXPECT_FALSE(is_unix_directory(file.c_str()));
    EXPECT_TRUE(is_unix_directory(dir.path().c_str()));
    EXPECT_FALSE(normal_unix_file(dir.path().c_str()));
    EXPECT_FALSE(is_unix_directory(nullptr));

    EXPECT_EQ(sys_unix_file_length(file.c_str()), 5);
    // Failure gives -1, while a null name gives 0, the same as an empty file.
    EXPECT_EQ(sys_unix_file_length(underFile.c_str()), -1);
    EXPECT_EQ(sys_unix_file_length(nullptr), 0);
    // A sparse file past 4 GiB keeps its real size.
    std::string sparse = dir.file("sparse");
    int fd = open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 5 GiB + 3 is 5368709123; cut to 32 bits it would become 1073741827, so a narrowed size
    // cannot pass.
    const int64_t big = (int64_t{5} << 30) + 3;
    // Extending the file this way leaves a hole, so the test needs no 5 GiB of disk.
    ASSERT_EQ(ftruncate(fd, big), 0);
    close(fd);
    EXPECT_EQ(sys_unix_file_length(sparse.c_str()), big);
}

TEST_F(FileOperations, LinksNameTheirTarget) {
    std::string target = dir.write("target", "T");
    std::string hard = dir.file("hard");
    EXPECT_EQ(taken(sys_unix_create_hard_link(target.c_str(), hard.c_str())), "(null)");
    EXPECT_EQ(TempDir::read(hard), "T");
    // The existing link name causes EEXIST, but the message names the target, the first argument.
    // Symbolic links below do the same.
    EXPECT_EQ(taken(sys_unix_create_hard_link(target.c_str(), hard.c_str())), failure(EEXIST, target));
    std::string missing = dir.file("missing");
    EXPECT_EQ(taken(sys_unix_create_hard_link(missing.c_str(), dir.file("h2").c_str())), failure(ENOENT, missing));

    std::string soft = dir.file("soft");
    EXPECT_EQ(taken(sys_unix_create_link(target.c_str(), soft.c_str())), "(null)");
    EXPECT_EQ(TempDir::read(soft), "T");
    EXPECT_EQ(taken(sys_unix_create_link(target.c_str(), soft.c_str())), failure(EEXIST, target));
    EXPECT_EQ(sys_unix_create_link(nullptr, soft.c_str()), String_Null_Filename_Mess_EN_PRIVATE);
    EXPECT_EQ(sys_unix_create_link(target.c_str(), nullptr), String_Null_Linkname_Mess_EN_PRIVATE);
}

TEST_F(FileOperations, UniqueNamesCountUpBeforeTheExtension) {
    dir.write("report.txt", "");
    dir.write("report_1.txt", "");
    dir.write(".profile", "");
    dir.write("notes", "");
    struct Case {
        const char* given;
        bool changed;
        const char* result;
    };
    // The number goes before the extension and skips names in use: report_1.txt exists, so the
    // result is report_2.txt. A leading dot starts no extension, so .profile gets its number at
    // the end.
    for (const Case& c : {Case{"report.txt", true, "report_2.txt"}, Case{".profile", true, ".profile_1"},
                          Case{"notes", true, "notes_1"}, Case{"fresh.txt", false, "fresh.txt"}}) {
        std::string name = c.given;
        // The result tells whether the name had to change; the new name replaces the caller's
        // string.
        EXPECT_EQ(getUniqueFilename(dir.path() + "/", name), c.changed) << c.given;
        EXPECT_EQ(name, c.result);
    }
}

namespace {
// Filled by recordingMaker, which is passed as a plain function and so cannot carry state of its
// own. Tests clear it before each use.
std::vector<std::string> madeDirectories;
const char* recordingMaker(const char* path) {
    madeDirectories.push_back(path);
    // The refused path is recorded before this return, so the list also shows the failed attempt.
    // The literal is not in the string table, and taken leaves it alone.
    if (std::string(path).find("refused") != std::string::npos) return "refused by the maker";
    return sys_unix_create_directory(path);
}
}  // namespace

TEST_F(FileOperations, ParentDirectoriesOutermostFirst) {
    // The last part is taken as a file name and is not created; only a, a/b and a/b/c are.
    std::string path = dir.path() + "/a/b/c/file";
    EXPECT_EQ(taken(createParentDirectory(path)), "(null)");
    EXPECT_TRUE(is_unix_directory((dir.path() + "/a/b/c").c_str()));
    // The path is passed as a changeable string, so the test makes sure that it comes back intact.
    EXPECT_EQ(path, dir.path() + "/a/b/c/file");

    madeDirectories.clear();
    setParentDirectoryMaker(recordingMaker);
    std::string deeper = dir.path() + "/a/x/y/file";
    EXPECT_EQ(taken(createParentDirectory(deeper)), "(null)");
    // The level a already exists and never reaches the maker; the missing ones come outermost
    // first, since mkdir needs the parent in place.
    EXPECT_EQ(madeDirectories, (std::vector<std::string>{dir.path() + "/a/x", dir.path() + "/a/x/y"}));

    madeDirectories.clear();
    std::string existingParent = dir.path() + "/a/x/y/other";
    EXPECT_EQ(taken(createParentDirectory(existingParent)), "(null)");
    // With the parent in place, the maker is not called at all.
    EXPECT_TRUE(madeDirectories.empty());

    std::string refused = dir.path() + "/refused/inner/file";
    EXPECT_EQ(taken(createParentDirectory(refused)), "refused by the maker");
    // The first refusal ends the walk: inner is not tried, and the maker's text is passed back.
    EXPECT_EQ(madeDirectories, std::vector<std::string>{dir.path() + "/refused"});

    // The parent of "/file" is an empty name, which is an error, while a bare name has no parent
    // to make and succeeds with null.
    std::string atRoot = "/file";
    EXPECT_EQ(createParentDirectory(atRoot), String_Empty_parent_directory_name_Mess_EN_PRIVATE);
    std::string bare = "file";
    EXPECT_EQ(createParentDirectory(bare), nullptr);
}
