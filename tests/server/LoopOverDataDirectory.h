#pragma once
// The loop harness over a data directory of its own, with the program log
// in that directory at the process level and the settings of a current data
// format. The directory, settings and log are released when the test ends.
#include <memory>

#include <gtest/gtest.h>

#include "database/DataDirectory.h"
#include "database/ServerOptions.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "tests/server/LoopHarness.h"
#include "tests/support/TempDir.h"

namespace looptest {

class LoopOverDataDirectory : public ::testing::Test {
protected:
    LoopOverDataDirectory() {
        Debug::Logger::getLogger().start(dir.file("server.log").c_str(), Debug::Logger::LogProcs);
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
        settings["dataFormatVersion"] = "9";
    }
    ~LoopOverDataDirectory() override {
        harness.reset();
        settings.clear();
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = nullptr;
        Debug::Logger::getLogger().reset();
    }

    testsupport::TempDir dir;
    std::unique_ptr<LoopHarness> harness = std::make_unique<LoopHarness>();
};

}  // namespace looptest
