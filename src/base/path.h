#pragma once
// Lexical path handling for the paths that job instructions name: slash
// separated, cleaned without touching the file system. Unlike
// std::filesystem::path::operator/, a join never restarts at an absolute
// part: "/dl" joined with "/x" is "/dl/x".

#include <initializer_list>
#include <string>
#include <string_view>

namespace ferrovane::base {

// The shortest equivalent path by lexical rules: runs of "/" become one, "."
// elements go, a ".." element removes the element before it (a leading ".."
// of a relative path stays, one right after the root is dropped), no trailing
// "/" except for the root itself. The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// The non-empty parts joined with one "/" between them, then cleaned; the
// empty text when every part is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// True when the relative path `rel`, placed under any folder, stays strictly
// below it: after cleaning (leading "/" counted as nothing) it is neither
// "." nor begins with a ".." element.
bool StaysBelow(std::string_view rel);

}  // namespace ferrovane::base
