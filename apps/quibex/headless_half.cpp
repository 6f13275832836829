// The headless program's desktop half: there is none, and nothing of a toolkit is linked.
#include "desktop_half.h"

namespace quibex {

std::unique_ptr<DesktopHalf> openDesktopHalf(DesktopHalfInputs) { return nullptr; }

}  // namespace quibex
