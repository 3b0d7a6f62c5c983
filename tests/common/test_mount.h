// File systems mounted for one test, as root: a tmpfs with or without nosuid, a FAT file system on a
// loop device. Each lives on a fresh temporary folder and goes with its owner, even when the test
// fails; and since the mounts are made in a mount namespace of the test program's own (entered once,
// with every mount private), the kernel takes them away when the program ends, however it ends.
#pragma once

#include <memory>
#include <string>

#include "temporary_folder.h"

namespace kestrin_test {

class TestMount {
  public:
    // A tmpfs mounted with the given mount(2) flags (MS_NOSUID, ...); its root has mode 0755.
    static std::unique_ptr<TestMount> Tmpfs(unsigned long flags, std::string &whyNot);
    // A fresh 16 MiB FAT image (mkfs.vfat) on a loop device, mounted as vfat with the given options
    // ("quiet", "uid=65534", ...). The loop device is detached when the file system goes.
    static std::unique_ptr<TestMount> Fat(const std::string &options, std::string &whyNot);

    ~TestMount();
    TestMount(const TestMount &) = delete;
    TestMount &operator=(const TestMount &) = delete;

    const std::string &path() const { return point_.path(); }
    std::string operator/(const std::string &name) const { return point_ / name; }

  private:
    TestMount() = default;
    TemporaryFolder point_{"kestrin-mount"};
    TemporaryFolder image_{"kestrin-image"};
    bool mounted_ = false;
};

}  // namespace kestrin_test
