// The poll set finds a connection's events from its descriptor, whatever
// the descriptor's number.
#include "server/PollSet.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/ChildProcess.h"

namespace {

using TolvadProtocol::PollSet;

TEST(PollSet, EventsAreFoundByDescriptorAndGoneAfterAReset) {
    int listener[2];
    int connection[2];
    ASSERT_EQ(::pipe(listener), 0);
    ASSERT_EQ(::pipe(connection), 0);
    ASSERT_EQ(::write(connection[1], "x", 1), 1);

    PollSet set;
    set.reset(listener[0], PollSet::Readable);
    set.add(connection[0], PollSet::Readable);
    set.add(connection[1], PollSet::Writable);
    EXPECT_EQ(set.poll(0), 2);
    EXPECT_EQ(set.listenerEvents(), 0);
    EXPECT_NE(set.eventsOf(connection[0]) & PollSet::Readable, 0);
    EXPECT_NE(set.eventsOf(connection[1]) & PollSet::Writable, 0);
    EXPECT_EQ(set.eventsOf(listener[1]), 0);
    EXPECT_EQ(set.eventsOf(-1), 0);

    set.reset(listener[0], 0);
    EXPECT_EQ(set.poll(0), 0);
    EXPECT_EQ(set.eventsOf(connection[0]), 0);
    for (int fd : {listener[0], listener[1], connection[0], connection[1]}) ::close(fd);
}

// Input held by an endpoint where poll cannot see it: the poll does not wait
// and the entry is readable, beside what poll itself reports.
TEST(PollSet, HeldInputIsReadableAtOnce) {
    int listener[2];
    int quiet[2];
    int busy[2];
    ASSERT_EQ(::pipe(listener), 0);
    ASSERT_EQ(::pipe(quiet), 0);
    ASSERT_EQ(::pipe(busy), 0);
    ASSERT_EQ(::write(busy[1], "x", 1), 1);

    PollSet set;
    set.reset(listener[0], PollSet::Readable);
    set.add(quiet[0], PollSet::Readable, true);
    set.add(busy[0], PollSet::Readable, true);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(set.poll(10000), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_NE(set.eventsOf(quiet[0]) & PollSet::Readable, 0);
    EXPECT_NE(set.eventsOf(busy[0]) & PollSet::Readable, 0);

    // A reset forgets what was held.
    set.reset(listener[0], PollSet::Readable);
    set.add(quiet[0], PollSet::Readable);
    EXPECT_EQ(set.poll(0), 0);
    EXPECT_EQ(set.eventsOf(quiet[0]), 0);
    for (int fd : {listener[0], listener[1], quiet[0], quiet[1], busy[0], busy[1]}) ::close(fd);
}

// The highest descriptor the raised open-file limit allows (above the 65536
// entries of a fixed table where the system allows that many).
TEST(PollSet, DescriptorsUpToTheOpenFileLimitHaveTheirPlace) {
    const testsupport::ChildResult result = testsupport::runInChild([] {
        rlimit raised{};
        ::getrlimit(RLIMIT_NOFILE, &raised);
        if (raised.rlim_max == RLIM_INFINITY || raised.rlim_max > 70001) raised.rlim_max = 70001;
        raised.rlim_cur = raised.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) _exit(2);
        const int high = static_cast<int>(raised.rlim_cur) - 1;
        int ends[2];
        if (::pipe(ends) != 0 || ::dup2(ends[0], high) != high) _exit(3);
        if (::write(ends[1], "x", 1) != 1) _exit(4);
        PollSet set;
        set.reset(ends[1], 0);
        set.add(high, PollSet::Readable);
        if (set.poll(0) != 1 || (set.eventsOf(high) & PollSet::Readable) == 0) _exit(5);
    });
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
}

}  // namespace
