#pragma once
// What this program is: its version and the source revision it was built
// from (the commit hash, "-dirty" when the tree had changes). Generated at
// build time (cmake/build_info.cmake) and linked into the program only.

namespace app {

extern const char* const kVersion;
extern const char* const kRevision;

}  // namespace app
