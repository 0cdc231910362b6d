// The access modes are recognised by address: an equal text elsewhere must
// never share a mode's address.
#include "general/AccessModes.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(AccessModes, TextsAndDistinctAddresses) {
    struct Mode {
        const char* shared;
        const char* literal;
    };
    const Mode modes[] = {{SRead, "r"},        {SReadBinary, "rb"}, {SWrite, "w"},  {SWriteBinary, "wb"},
                          {SAppend, "a"},      {SAppendBinary, "ab"}, {SDelete, "d"}};
    for (const Mode& m : modes) {
        EXPECT_STREQ(m.shared, m.literal);
        EXPECT_NE(static_cast<const void*>(m.shared), static_cast<const void*>(m.literal)) << m.literal;
    }
}
