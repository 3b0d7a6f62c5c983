// A fresh folder for one test, removed with everything in it (links are removed, not followed).
#pragma once

#include <set>
#include <string>

namespace kestrin_test {

class TemporaryFolder {
  public:
    // A folder named <prefix>-XXXXXX under base: by default $TMPDIR, or /tmp when it is unset. Made
    // with mode 0700, as mkdtemp makes it; the path has no symbolic link in it.
    explicit TemporaryFolder(const std::string &prefix = "kestrin-test", const std::string &base = "");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;

    // False when the folder could not be made; path() is empty then.
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Removes path and, when it is a folder, everything in it (links are removed, not followed); nothing
// when it does not exist.
void RemoveTree(const std::string &path);

// The names of the items in a folder, "." and ".." left out; empty when it cannot be read.
std::set<std::string> NamesIn(const std::string &folder);

// Gives destination the access and modification times of source, to the nanosecond: a copy of the tool
// made so is the same version as the tool (the tool refuses to take root in any other copy).
bool TakeTimesOf(const std::string &source, const std::string &destination);

}  // namespace kestrin_test
