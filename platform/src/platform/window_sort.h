// The order in which windows are listed: by executable name lower-cased with the full
// Unicode mapping, then by title; both compared as UTF-8 bytes. Stable: windows equal in
// both keys keep the order in which they were found. Any thread.
#pragma once

#include <vector>

#include "platform/platform.h"

namespace recorder::platform {

void sort_windows(std::vector<ListedWindow>& windows);

}  // namespace recorder::platform
