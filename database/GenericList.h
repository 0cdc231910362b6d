#pragma once
// The process-wide registers' list wrapper: one skip list with at most five
// levels, keyed by integers or by texts.
#include "general/SkipList.h"

namespace TolvadProtocol {

struct filellist {
    SKIP_Item_* list = nullptr;
};

// Makes the wrapper's skip list: integer keys (compared as signed numbers),
// or text keys compared with strcmp. The list stays null when it cannot be
// allocated.
void serv_genInitListInteger(filellist* wrapper);
void serv_genInitListString(filellist* wrapper);
// Deletes the skip list when there is one (its keys and values are the
// caller's to release first).
void serv_genDisposeList(filellist* wrapper);

}  // namespace TolvadProtocol
