#pragma once
// The product version and the build number compiled into the programs, shown
// in full exception texts, log headers and version reports.

constexpr const char TolvaProductVersionText[] = "9.7.2.7";
constexpr int TolvaBuildNumber = 97832;
