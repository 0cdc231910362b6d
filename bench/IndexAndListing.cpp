// Index and listing figures, run by hand on a temporary data directory:
//   index C - new entries per second through db_index_create, each a durable
//             rewrite (new copy flushed, backup link, rename, folder flushed),
//             against the baseline of one whole-file replacement of the same
//             size per second (general/FileReplacement.h);
//   H       - listings per second of a folder of 10,000 entries through the
//             "H" request (the reply built, the send left out: the connection
//             has no stream), against a bare readdir of the names.
// It prints each figure and the ratios.
//
//   bench_IndexAndListing [--entries N] [--listings M]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/CommandLine.h"
#include "database/DataDirectory.h"
#include "database/IndexFiles.h"
#include "database/Packet.h"
#include "general/FileReplacement.h"
#include "general/InternedStrings.h"
#include "server/FileRequests.h"
#include "server/Process.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double replacementsPerSecond(const std::string& dir, int count, std::size_t size) {
    const std::string text(size, 'x');
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        FileReplacement replacement(dir + "/baseline.txt");
        FILE* stream = nullptr;
        if (replacement.open(&stream) != nullptr) return 0;
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fclose(stream);
        if (replacement.commit() != nullptr) return 0;
    }
    return count / secondsSince(start);
}

double createsPerSecond(const std::string& dir, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        char* key = nullptr;
        const std::string value = "object number " + std::to_string(i);
        if (TolvadProtocol::db_index_create(dir.c_str(), "bench", value.c_str(), &key) != nullptr) return 0;
        Str_Delete_Ex(nullptr, key);
    }
    return count / secondsSince(start);
}

double bareListingsPerSecond(const std::string& folder, int count) {
    const auto start = Clock::now();
    std::size_t seen = 0;
    for (int i = 0; i < count; ++i) {
        DIR* directory = ::opendir(folder.c_str());
        std::vector<std::string> names;
        while (struct dirent* entry = ::readdir(directory)) names.emplace_back(entry->d_name);
        seen += names.size();
        ::closedir(directory);
    }
    return seen > 0 ? count / secondsSince(start) : 0;
}

double requestListingsPerSecond(int count) {
    using namespace TolvadProtocol;
    Process connection;
    connection.connId = 1;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        PacketPtr request(dbp_returnPacket('F', 'H', '0', '0', 0, 0, 1));
        dbp_addStringArg(request.get(), "/many");
        serverDirList(request.get(), &connection);
        connection.dropReplyCache();
    }
    return count / secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
    const int entries = bench::integerOption(argc, argv, "--entries", 500);
    const int listings = bench::integerOption(argc, argv, "--listings", 200);
    char pattern[] = "/tmp/tolva-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) return 1;
    const std::string dir = made;
    db_data_dir = Str_Save_Ex(nullptr, dir.c_str());

    const double creates = createsPerSecond(dir, entries);
    const double baseline = replacementsPerSecond(dir, entries, 26 + entries * 24);
    std::printf("index C: %.0f creates/s; whole-file replacement baseline %.0f/s; ratio %.2f\n", creates, baseline,
                baseline > 0 ? creates / baseline : 0.0);

    const std::string folder = dir + "/many";
    ::mkdir(folder.c_str(), 0700);
    for (int i = 0; i < 10000; ++i) ::close(::open((folder + "/entry" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
    const double listed = requestListingsPerSecond(listings);
    const double bare = bareListingsPerSecond(folder, listings);
    std::printf("H of 10,000 entries: %.1f listings/s; bare readdir baseline %.1f/s; ratio %.2f\n", listed, bare,
                bare > 0 ? listed / bare : 0.0);

    const std::string cleanup = "rm -rf '" + dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
