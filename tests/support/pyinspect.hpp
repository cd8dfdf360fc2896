// Reads archives with Python's tarfile/gzip: an independent reader of what
// the program writes.
#pragma once

#include <string>

namespace wyrl::testing {

// Runs python3 with the script and arguments; returns its standard output,
// or "" with a GoogleTest failure when it fails.
std::string runPython(const std::string& script, const std::string& arg);

// One JSON line per member of the (possibly gzip'd) tar file: name, size,
// mode, uid, gid, uname, gname, mtime (float), type, pax (object), and
// data_b64 (the content).
std::string describeTar(const std::string& path);

}  // namespace wyrl::testing
