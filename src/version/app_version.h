#pragma once
// The program's version, the one place it is written: the application configuration reports it
// to the pages and the updater compares offered versions with it. It lives in a compiled unit of
// its own (app_version.cpp), so that a build of another version (the demo service's update) is
// the same program with this one unit compiled again.

#include <string_view>

namespace zarivo {

// A semantic version, "0.3.7".
std::string_view app_version();

}  // namespace zarivo
