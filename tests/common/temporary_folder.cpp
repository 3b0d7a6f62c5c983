/*
 * Makes uniquely named folders and deletes trees with POSIX calls. The constructor sets path_ only
 * once mkdtemp has succeeded, and the destructor passes a non-empty path_ to RemoveTree, so a
 * failed construction removes nothing.
 */
#include "temporary_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace kestrin_test {

TemporaryFolder::TemporaryFolder(const std::string &prefix, const std::string &base) {
    std::string parent = base;
    if (parent.empty()) {
        const char *tmp = getenv("TMPDIR");
        parent = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    }
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    char *resolved = realpath(pattern.c_str(), nullptr);
    // If realpath fails, the unresolved path is kept, so that the folder is still removed.
    path_ = resolved != nullptr ? resolved : pattern;
    free(resolved);
}

TemporaryFolder::~TemporaryFolder() {
    if (!path_.empty()) RemoveTree(path_);
}

// FTW_DEPTH visits contents before their folder, since remove needs an empty one. The callback
// returns 0 even when remove fails, which keeps the walk going.
void RemoveTree(const std::string &path) {
    (void)nftw(
        path.c_str(),
        [](const char *item, const struct stat *, int, struct FTW *) { return remove(item), 0; }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::set<std::string> NamesIn(const std::string &folder) {
    std::set<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    (void)closedir(dir);
    return names;
}

bool TakeTimesOf(const std::string &source, const std::string &destination) {
    struct stat times {};
    if (stat(source.c_str(), &times) != 0) return false;
    // utimensat takes access time first, then modification time.
    const struct timespec taken[2] = {times.st_atim, times.st_mtim};
    return utimensat(AT_FDCWD, destination.c_str(), taken, 0) == 0;
}

}  // namespace kestrin_test
