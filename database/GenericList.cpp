/*
 * Creates and deletes the skip lists behind the registers; the initialisers differ in the
 * comparison alone (null selects integer keys), and both overwrite the pointer, so a list already
 * held must be disposed of first.
 */
#include "database/GenericList.h"

#include <cstring>

namespace TolvadProtocol {

namespace {

constexpr int MaximumLevels = 5;

int compareTexts(const void* a, const void* b) {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

}  // namespace

void serv_genInitListInteger(filellist* wrapper) {
    wrapper->list = Skip_CreateM(nullptr, MaximumLevels);
}

void serv_genInitListString(filellist* wrapper) {
    wrapper->list = Skip_CreateM(compareTexts, MaximumLevels);
}

void serv_genDisposeList(filellist* wrapper) {
    if (!wrapper->list) return;
    Skip_Delete(wrapper->list);
    // Cleared so that a second dispose does nothing.
    wrapper->list = nullptr;
}

}  // namespace TolvadProtocol
