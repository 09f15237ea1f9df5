// This unit holds nothing but the version: a program linked with it compiled under another
// ZARIVO_APP_VERSION takes that one instead of the library's (see CMakeLists.txt).
#include "version/app_version.h"

#ifndef ZARIVO_APP_VERSION
#error "ZARIVO_APP_VERSION is set by the build"
#endif

namespace zarivo {

std::string_view app_version() { return ZARIVO_APP_VERSION; }

}  // namespace zarivo
