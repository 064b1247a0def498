/*
 * Gives a test a real file system of a chosen kind and shows where on its device a file's bytes
 * lie. The constructor makes a sparse image, formats it and mounts it, stopping at the first step
 * that fails and keeping the reason; the destructor unmounts only what was mounted. An empty
 * why_not() therefore means that path() is the mounted image. The directory passed in has to
 * outlive the object, or it would be removed with the image still mounted in it.
 */
#pragma once

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace vornelle::test {

// A file system image in `dir`, loop-mounted for a test and unmounted afterwards. Mounting
// needs root; why_not() says why the image is not mounted.
class MountedImage {
 public:
  MountedImage(const std::filesystem::path& dir, const std::string& mkfs) : image_(dir / "fs.img"), mount_point_(dir / "mnt") {
    if (::geteuid() != 0) {
      why_not_ = "loop-mounting an image needs root";
      return;
    }
    std::filesystem::create_directories(mount_point_);
    int status = 0;
    // `mkfs` goes in unquoted, so it may carry options as well as the program's name.
    const std::string made = run_command("truncate -s 512M " + shell_quote(image_.string()) + " && " + mkfs + " " +
                                             shell_quote(image_.string()) + " 2>&1",
                                         &status);
    if (status != 0) {
      why_not_ = mkfs + " failed: " + made;
      return;
    }
    const std::string mounted = run_command(
        "mount -o loop " + shell_quote(image_.string()) + " " + shell_quote(mount_point_.string()) + " 2>&1", &status);
    if (status != 0) {
      why_not_ = "mount refused: " + mounted;
      return;
    }
    mounted_ = true;
  }
  ~MountedImage() {
    if (mounted_) run_command("umount " + shell_quote(mount_point_.string()) + " 2>&1");
  }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  const std::string& why_not() const { return why_not_; }
  // This is set even when mounting failed and then names no mounted image, so ask why_not() first.
  const std::filesystem::path& path() const { return mount_point_; }

 private:
  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
  std::string why_not_;
};

// The device address of the byte at `offset` of `path`, nullopt when it has none.
inline std::optional<uint64_t> physical_address(const std::filesystem::path& path, uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // struct fiemap ends in an array without a size, so the buffer adds room for the one extent
  // asked for.
  alignas(struct fiemap) char buffer[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
  auto* map = reinterpret_cast<struct fiemap*>(buffer);
  map->fm_start = offset;
  map->fm_length = 1;
  // The file is synced first, since data not yet written back may have no block assigned.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  const bool mapped = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1;
  ::close(fd);
  if (!mapped) return std::nullopt;
  const struct fiemap_extent& extent = map->fm_extents[0];
  // The extent may begin before `offset`: with fe_logical 4096, fe_physical 1048576 and offset
  // 5000, the result is 1048576 + 904 = 1049480.
  return extent.fe_physical + (offset - extent.fe_logical);
}

}  // namespace vornelle::test
