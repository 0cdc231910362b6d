#pragma once
// The system interface to files, directories, locks and the environment
// (functions prefixed sys_unix_), in one include.
#include "general/AccessModes.h"
#include "general/DirectoryListing.h"
#include "general/Environment.h"
#include "general/FileOperations.h"
#include "general/LockFiles.h"
#include "general/MarkerCounter.h"
#include "general/ModuleFiles.h"
#include "general/PathNames.h"
#include "general/RetryingCalls.h"
#include "general/SystemErrors.h"
#include "general/UserFileOperations.h"
