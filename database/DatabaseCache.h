#pragma once
// DatabaseCache: the scope of one cache level with which server-side code
// (tree locks, counter files) makes its own changes to database files. The
// scope opens the level (a new one with `save` set), the code writes its
// files with cache policy 2 and calls success() when everything was written,
// and the end of the scope commits the level, or abandons it when success()
// was not called or an exception leaves the scope.
//
// A commit that finds a lock held by another connection cannot wait inside a
// request: when the connection has no deferred operation yet, the commit is
// handed to it as its deferred operation (run by the loop after the reply);
// otherwise the level is abandoned and the commit fails.
//
// Live scopes form a process-wide stack; scopes end in the reverse order of
// their making.
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace TolvadProtocol {
class Process;
}

class DatabaseCache {
public:
    // Work to run after the level was committed.
    class Command {
    public:
        virtual ~Command() = default;
        virtual void run() = 0;
    };

    // The commands of a scope, in the order they were attached.
    class CommandContainer {
    public:
        void add(std::unique_ptr<Command> command);
        // Runs the commands, newest first, and frees them.
        void postClose();
        // Frees the commands unrun.
        void cleanup();
        bool empty() const { return commands.empty(); }

    private:
        std::deque<std::unique_ptr<Command>> commands;
    };

    // Opens the level for the connection (db_init_cache_ with `save`). The
    // label, source file and line describe the scope and are not kept.
    DatabaseCache(const char* label, const char* sourceFile, int line, unsigned save,
                  TolvadProtocol::Process* process);
    // Closes or abandons the level when that is still to do (an exception is
    // logged and swallowed), then frees the commands left unrun.
    ~DatabaseCache();
    DatabaseCache(const DatabaseCache&) = delete;
    DatabaseCache& operator=(const DatabaseCache&) = delete;

    // Marks the changes complete: the scope's end commits.
    void success();
    // Commits now (close) or abandons now (abandon); null, or the failure of
    // the commit. Later calls do nothing.
    const char* close();
    const char* abandon();
    // Commits when success() was called, else abandons; then the scope is
    // done. Null, or the commit's failure.
    const char* shutdown();
    // Hands the commit to the connection as its deferred operation; the
    // scope's end then does nothing.
    void defer();
    // Attaches a command that runs after the commit.
    void attach(std::unique_ptr<Command> command);

    // The innermost live scope, or null.
    static DatabaseCache* getDBCache();

private:
    const char* commit();

    bool acquired = true;
    bool succeeded = false;
    unsigned save;
    TolvadProtocol::Process* process;
    std::string lockName;  // handed to the commit; always empty
    CommandContainer commands;
    std::size_t depth;
    int exceptionsAtStart;  // exceptions in flight when the scope was made

    static std::vector<DatabaseCache*> instanceStack;
};
