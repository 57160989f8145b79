// Where the tests find the built library and a private working directory.
#pragma once

#include <string>

// The product shared library (libquelvo.so or quelvo.dll) of this build.
std::string builtLibraryPath();
// Makes and enters a fresh directory below the current one, unique to this
// process; returns its path.
std::string enterPrivateDirectory(const std::string& tag);
// The current directory.
std::string currentDirectory();
// This process's id, for names in folders that parallel runs of the suites
// on one machine share, such as the system's temporary folder.
long long processId();
