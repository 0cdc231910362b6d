#pragma once
// Expecting a FacilityMessage of one facility, with its text and number, to
// be thrown by an action; and the body of a token stream written into a
// string.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "generic/Message.h"

namespace testsupport {

template <int Facility>
void expectThrows(const std::function<void()>& action, const std::string& text, int number) {
    try {
        action();
        ADD_FAILURE() << "nothing thrown; expected " << text;
    } catch (const FacilityMessage<Facility>& failure) {
        EXPECT_EQ(failure.getEntryText(0), text);
        EXPECT_EQ(failure.getEntryErrorNum(0), number);
        EXPECT_EQ(failure.getEntryFacilityCode(0), Facility);
    }
}

// The body a writer into a string produced: everything after the version line.
inline std::string bodyOf(const std::string& stream) { return stream.substr(stream.find('\n') + 1); }

}  // namespace testsupport
