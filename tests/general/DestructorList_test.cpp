// The exit-time destructor list: order by data address, one cell per pair.
#include "general/DestructorList.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each recorder appends its letter and the cell's value, so one string shows which destructor ran,
// on what and in which order.
std::string calls;

void recordA(void* data) { calls += "A" + std::to_string(*static_cast<int*>(data)) + " "; }
void recordB(void* data) { calls += "B" + std::to_string(*static_cast<int*>(data)) + " "; }

// Cells of an array lie in ascending address order: cell i holds value i.
struct DestructorListTest : ::testing::Test {
    int cells[5] = {0, 1, 2, 3, 4};
    void SetUp() override { calls.clear(); }
    // The list outlives the fixture, while its entries point into cells, so it has to be emptied
    // before the fixture goes.
    void TearDown() override { RunDestructors(); }
};

}  // namespace

TEST_F(DestructorListTest, RunsInAscendingDataAddressAndEmptiesTheList) {
    for (int i : {3, 0, 4, 1, 2}) AddDestructor(recordA, &cells[i]);
    RunDestructors();
    EXPECT_EQ(calls, "A0 A1 A2 A3 A4 ");
    // A second run finds nothing listed, so the text does not grow.
    RunDestructors();
    EXPECT_EQ(calls, "A0 A1 A2 A3 A4 ");
}

TEST_F(DestructorListTest, SamePairIsListedOnceSameDataKeepsOrderOfAdding) {
    DestructorCell* first = AddDestructor(recordA, &cells[2]);
    AddDestructor(recordB, &cells[2]);
    AddDestructor(recordA, &cells[1]);
    // Adding a listed pair again returns the existing cell and does not move it behind recordB.
    EXPECT_EQ(AddDestructor(recordA, &cells[2]), first);
    EXPECT_NE(AddDestructor(recordB, &cells[1]), first);
    RunDestructors();
    EXPECT_EQ(calls, "A1 B1 A2 B2 ");
}

TEST_F(DestructorListTest, RemoveUnlinksOnlyTheSamePair) {
    for (int i : {0, 1, 2}) AddDestructor(recordA, &cells[i]);
    AddDestructor(recordB, &cells[1]);
    RemoveDestructor(recordA, &cells[1]);
    RemoveDestructor(recordB, &cells[0]);  // not listed: nothing happens
    RemoveDestructor(recordA, &cells[4]);
    RunDestructors();
    EXPECT_EQ(calls, "A0 B1 A2 ");
}

TEST_F(DestructorListTest, ADestructorMayListAnotherWhileTheListRuns) {
    // The lambda must convert to a plain function pointer and so cannot capture; the static
    // pointer hands it the address.
    static int* later = nullptr;
    later = &cells[4];
    AddDestructor([](void* data) {
        recordA(data);
        AddDestructor(recordB, later);
    }, &cells[0]);
    // The entry added during the run has a higher address than this one, so it runs last, in the
    // same call.
    AddDestructor(recordA, &cells[1]);
    RunDestructors();
    EXPECT_EQ(calls, "A0 A1 B4 ");
}
