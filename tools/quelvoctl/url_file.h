// serve's --url-file: the URL, which carries the token, in a file its owner
// alone may read.
#pragma once

#include <string>

// Writes text to a new file beside path, readable by this user alone, and
// renames it into place: whatever was at path (a file, a link to another
// file) is replaced, never followed or truncated. False on any failure.
bool writeUrlFile(const std::string& path, const std::string& text);
