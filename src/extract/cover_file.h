#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornelle {

// Returns the path of the first existing "cover.<ext>" in the directory, trying jpg, jpeg,
// png, webp, gif, tiff and bmp in that order; any kind of file-system object counts and
// symbolic links are followed.
std::optional<std::string> find_existing_cover(std::string_view directory);

// A cover file being written in a directory before it becomes "cover.<ext>" there. Where the
// file system allows, it has no name at all until it is published (O_TMPFILE), so a process
// killed meanwhile leaves nothing behind; elsewhere it is a hidden ".cover-<hex>" file that
// the destructor removes unless it was published.
class CoverDraft {
 public:
  enum class Naming { NamelessWhereSupported, Named };

  // Creates an empty draft for "cover.<extension>" in `directory`, or nothing when no file
  // can be created there. The mode is 0666 through the umask, like any file the user creates.
  static std::optional<CoverDraft> create(std::string directory, std::string extension,
                                          Naming naming = Naming::NamelessWhereSupported);

  CoverDraft(CoverDraft&& other) noexcept;
  CoverDraft& operator=(CoverDraft&&) = delete;
  CoverDraft(const CoverDraft&) = delete;
  ~CoverDraft();

  // The descriptor the draft is written through.
  int fd() const { return fd_; }
  // The path by which a child process opens the draft for writing, provided that it was
  // started with fd() as its descriptor kChildOutputFd.
  const std::string& child_path() const { return child_path_; }

  // Writes all the bytes; false on any failure.
  bool write_all(std::string_view bytes);
  // The draft's current size, -1 when it cannot be told.
  long long size() const;

  // Makes the draft the directory's cover unless one is there already, never replacing an
  // existing file: syncs it to disk and links it in as "cover.<extension>". Then (or when
  // another caller won the race) returns the cover that is in the directory, the same one
  // every other caller reports; nothing when none could be published. The check and the
  // publication of one directory happen one caller at a time: one thread at a time within
  // the process, and one process at a time where the file system has advisory locks.
  std::optional<std::string> publish();

 private:
  CoverDraft(std::string directory, std::string extension, int fd, std::string temporary_path);
  // Links the synced draft as `target` without replacing anything; returns the errno.
  int link_to(const std::string& target);

  std::string directory_;
  std::string extension_;
  int fd_ = -1;
  std::string temporary_path_;  // empty for a draft without a name
  std::string child_path_;
};

}  // namespace vornelle
