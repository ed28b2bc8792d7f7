// What the server needs of its files to serve pastes, checked by the paths the configuration
// gives: the health check asks at every request, the configuration test before a start.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace quippa {

// Why `dir` cannot take new paste files: "stat DIR: reason", "stat DIR: not a directory" or
// "access DIR: reason" (on a read-only mount, "read-only file system"); none when it can. An empty
// `dir` names "/", as paste paths do, but the texts show it as given.
Error pasteDirProblem(const std::string& dir);

// Why the templates in `templDir` cannot be read: "open PATH: reason" or "open PATH: not a regular
// file" for index.html, then paste.html; none when both open as regular files. Never waits on a
// FIFO put in a template's place.
Error templatesProblem(const std::string& templDir);

// "no space left on DIR" when the file system of `dir` has fewer free bytes for this user than
// `need`, or no free inode (one that counts no inodes has no limit); none otherwise.
Error spaceProblem(const std::string& dir, uint64_t need);

}  // namespace quippa
