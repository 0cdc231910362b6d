/*
 * Connects the database file layer to the server, so that the layer reaches connections, locks and
 * child processes through hooks. registerFileLayerHooks() installs the cache hooks, the child
 * starter and the archive hooks. An archive job takes the longest path: startArchiveChild() builds
 * the command and a parameter block, serverSystem() takes both, and archiveChildEnded() later
 * reads the block to finish the job and complete the waiting connection's reply.
 */
#include "server/FileLayerHooks.h"

#include "database/Packet.h"
#include "general/Environment.h"
#include "general/InternedStrings.h"
#include "general/NumberText.h"

#include "database/ArchiveRestore.h"
#include "database/DirectoryJobs.h"
#include "general/SslConfiguration.h"
#include "general/SslEnvFactory.h"
#include "security/ServerSecurityManager.h"
#include "server/ChildProcesses.h"
#include "server/Process.h"
#include "server/ProcessTable.h"
#include "server/ServerDefaults.h"
#include "server/ShellQuoting.h"
#include "server/StartupValues.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

const char* const ArchiveTimeoutSetting = "ARCHIVETIMEOUT";

const char* startChildJob(Process* process, ChildJob job, void* block) {
    return serverFork(process, nullptr, nullptr, job, block);
}

// The setting "ARCHIVETIMEOUT": the seconds an archive child may run; 0
// (unset, or not a positive number) for no limit.
int archiveTimeLimit() {
    // For example, "90" gives a limit of 90 seconds, while "0" and "-5" both give 0 and so no
    // limit.
    InternedString setting(sys_unix_get_env(ArchiveTimeoutSetting));
    int seconds = 0;
    if (setting.get() == nullptr || !strtoint(setting.get(), &seconds) || seconds <= 0) return 0;
    return seconds;
}

// The end of an archive child: the archive layer's completion, then the
// archive's size and 0 appended to the waiting connection's reply.
const char* archiveChildEnded(cb_param_t* param) {
    ArchiveChild child;
    child.firstFile = param->firstFile;
    child.secondFile = param->secondFile;
    child.archivePath = param->archivePath;
    child.target = param->target;
    child.exitedWithZero = param->exitedWithZero;
    int64_t size = 0;
    // Runs for a timed-out child too, before the timeout is looked at, so the archive layer's
    // completion is not skipped.
    const char* failure = unix_zip_process(child, size);
    if (param->timedOut) {
        // The timeout text takes the place of the layer's own failure, which is released here
        // because nobody else will receive it.
        InternedString released(const_cast<char*>(failure));
        return Error_ArchiveTimedOut_Mess_EN_PRIVATE;
    }
    Process* process = param->process;
    // The numbers are added only after success, and only if the connection is still waiting for a
    // child and has a reply prepared. In the other cases the returned text alone carries the
    // outcome.
    if (failure == nullptr && process != nullptr && process->pendingData.childState == ChildWaiting &&
        process->childReply != nullptr) {
        dbp_addInteger64Arg(process->childReply, size);
        dbp_addInteger64Arg(process->childReply, 0);
    }
    return failure;
}

class ServerArchiveHooks : public ArchiveHooks {
public:
    const char* startArchiveChild(Process* process, const ArchiveChild& child) override {
        ChildCommand command;
        for (std::size_t i = 0; i < child.arguments.size(); ++i) {
            // Arguments keep their order, and only the one at `secretIndex` is added together with
            // a substitute text. With three arguments and index 1, the first and third are added
            // plainly; an index past the end leaves all of them plain.
            if (i == child.secretIndex) {
                command.addSecret(child.arguments[i], child.secretShown);
            } else {
                command.add(child.arguments[i]);
            }
        }
        // The time limit is looked up at each start, not once for the server's run.
        command.setWorkingDirectory(child.workingDirectory).setOwnProcessGroup().setTimeLimit(archiveTimeLimit());
        // The fields are copied because `child` is only borrowed for this call, while the
        // completion needs them after the child has ended. Ownership of the block moves to
        // serverSystem().
        auto param = std::make_unique<cb_param_t>();
        param->firstFile = child.firstFile;
        param->secondFile = child.secondFile;
        param->archivePath = child.archivePath;
        param->target = child.target;
        param->process = process;
        return serverSystem(command, process, std::move(param), archiveChildEnded);
    }
    // A std::string must not be built from a null pointer, so an unset directory becomes an empty
    // text.
    std::string installationDirectory() override { return reqhome != nullptr ? reqhome : ""; }
    int serverPort() override { return portno; }
    bool challengeOn() override { return checkHandshake; }
    void keyRingNames(std::string& keyRing, std::string& stash, std::string& label) override {
        // Without a configuration all three names are set to empty, so nothing the caller had in
        // them before remains.
        const SSL::SslConfiguration* configuration = SSL::SslEnvFactory::getConfiguration();
        keyRing = configuration != nullptr ? configuration->getKeyringFileName() : std::string();
        stash = configuration != nullptr ? configuration->getStashFileName() : std::string();
        label = configuration != nullptr ? configuration->getKeyringLabel() : std::string();
    }
    std::string quoteForShell(const std::string& text) override { return escapeSystemArgUnix(text); }
};

}  // namespace

// Returns a reference to the connection's own pointer, so the file layer can replace the list as
// well as read it.
cache_list*& ProcessCacheHooks::cacheLevels(Process& process) { return process.cacheLevels; }

int32_t ProcessCacheHooks::state(const Process& process) { return process.state; }

void ProcessCacheHooks::setState(Process& process, int32_t state) { process.state = state; }

bool ProcessCacheHooks::hasPendingOperation(const Process& process) { return process.pendingKind != PendingNone; }

void ProcessCacheHooks::deferCacheCommit(Process& process, unsigned save) {
    SetDeferredCloseCache(&process, save, nullptr);
}

std::vector<std::string> ProcessCacheHooks::lockedFileLines() {
    std::vector<std::string> lines;
    serv_LockedFiles(nullptr, &lines);
    return lines;
}

void ProcessCacheHooks::cacheFileRolled(const char* lockName) {
    ServerSecurity::ServerSecurityManager::getInstance().notifyCacheFileRoll(lockName);
}

void registerFileLayerHooks() {
    // Both hook objects are static because their addresses are handed over and must stay valid
    // after this function returns. A repeated call registers the same objects again.
    static ProcessCacheHooks hooks;
    setCacheHooks(&hooks);
    setChildStarter(startChildJob);
    static ServerArchiveHooks archiveHooks;
    setArchiveHooks(&archiveHooks);
}

}  // namespace TolvadProtocol
