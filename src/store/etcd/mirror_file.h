// The mirror's own file: a note beside it of the file's identity as the mirror left it, so
// that a file anyone else wrote (or replaced) is told apart and never overwritten.
#pragma once

#include <expected>
#include <string>

namespace etcd {

// Notes path as written by the mirror, just now.
void noteMirror(const std::string& path);
// Whether path is as the mirror noted it.
bool writtenByMirror(const std::string& path);
// Moves a file the mirror would overwrite, and did not write, out of its way: to
// <path>.<UTC time>.bak. Gives the new name.
std::expected<std::string, std::string> setAside(const std::string& path);

}  // namespace etcd
