// Another program may change an audio file between the write's read and its save. The save
// must then fail and leave the file exactly as the other program left it: staged bytes
// computed from the old content must never be combined with the new content.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tags/tag_model.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

const std::optional<std::string> kChanged = "The file changed on disk after it was read";

// How the save would reach the disk: the short title fits the tag's padding and is written
// in place; the long one moves the audio, so the file is replaced by a renamed copy, or
// rewritten through its descriptor when it has another hard link.
enum class SavePath { InPlace, Renamed, HardLinked };

struct Change {
  const char* name;
  std::function<void(const fs::path&)> apply;
};

struct ChangedCase {
  std::string name;
  SavePath save_path;
  Change change;
};

void PrintTo(const ChangedCase& c, std::ostream* os) { *os << c.name; }

void resize(const fs::path& path, uintmax_t size) { fs::resize_file(path, size); }

// Moves the modification time a second forward, as a later write by another program would
// (file times are coarser than the gap between the read and the change in these tests).
void touch_later(const fs::path& path) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

const std::vector<Change>& changes() {
  static const std::vector<Change> list{
      {"shrunk", [](const fs::path& p) { resize(p, fs::file_size(p) / 2); }},
      {"shrunk_to_the_tag", [](const fs::path& p) { resize(p, 2000); }},
      {"grown", [](const fs::path& p) { write_file(p, read_file(p) + std::string(5000, 'g')); }},
      {"rewritten_in_place",
       [](const fs::path& p) {
         std::string bytes = read_file(p);
         bytes.replace(bytes.size() - 3000, 1000, std::string(1000, 'r'));
         write_file(p, bytes);
         touch_later(p);
       }},
      {"replaced_by_rename",
       [](const fs::path& p) {
         const fs::path other = p.string() + ".new";
         write_file(other, read_file(p).substr(0, 3000));
         fs::rename(other, p);
       }},
  };
  return list;
}

std::vector<ChangedCase> changed_cases() {
  std::vector<ChangedCase> cases;
  for (const auto& [save_path, label] : {std::pair{SavePath::InPlace, "in_place"},
                                         std::pair{SavePath::Renamed, "renamed"},
                                         std::pair{SavePath::HardLinked, "hard_linked"}}) {
    for (const Change& change : changes()) {
      cases.push_back({std::string(change.name) + "_then_saved_" + label, save_path, change});
    }
  }
  return cases;
}

std::unique_ptr<TagModel> open_model(const fs::path& path) {
  auto opened = TagModel::open(path.string());
  if (auto* error = std::get_if<std::string>(&opened)) {
    ADD_FAILURE() << *error;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<TagModel>>(opened));
}

class FileChangedBeforeSave : public testing::TestWithParam<ChangedCase> {};

TEST_P(FileChangedBeforeSave, SaveFailsAndKeepsTheOtherProgramsBytes) {
  const ChangedCase& c = GetParam();
  TempDir dir;
  const fs::path path = copy_fixture("w_tone.mp3", dir.path(), "a.mp3");
  if (c.save_path == SavePath::HardLinked) fs::create_hard_link(path, dir / "link.mp3");

  const std::unique_ptr<TagModel> model = open_model(path);
  ASSERT_TRUE(model);
  ASSERT_EQ(model->read(true), std::nullopt);
  ASSERT_TRUE(model->find_tag(TagKind::Id3v2));
  model->set_field(TagField::Title, c.save_path == SavePath::InPlace ? "New" : std::string(20000, 'n'));

  c.change.apply(path);
  const std::string changed = read_file(path);
  EXPECT_EQ(model->save(), kChanged);
  EXPECT_TRUE(read_file(path) == changed) << "the save mixed its bytes into the changed file";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
            c.save_path == SavePath::HardLinked ? 2 : 1)
      << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Changes, FileChangedBeforeSave, testing::ValuesIn(changed_cases()),
                         [](const testing::TestParamInfo<ChangedCase>& info) { return info.param.name; });

TEST(FileChangedBeforeRead, ShrunkFileFailsTheReadWithTheSystemError) {
  TempDir dir;
  const fs::path path = copy_fixture("w_tone.mp3", dir.path(), "a.mp3");
  const std::unique_ptr<TagModel> model = open_model(path);
  ASSERT_TRUE(model);
  resize(path, fs::file_size(path) / 2);
  const std::string changed = read_file(path);
  // The reader looks at the end of the file for ID3v1 and APE tags: those bytes are gone.
  EXPECT_EQ(model->read(true), "Input/output error");
  EXPECT_TRUE(read_file(path) == changed);
}

TEST(FileUnchangedBeforeSave, LinkAndModeChangesStillSave) {
  // A new hard link or a changed mode is no change of the content.
  TempDir dir;
  const fs::path path = copy_fixture("w_tone.mp3", dir.path(), "a.mp3");
  const std::unique_ptr<TagModel> model = open_model(path);
  ASSERT_TRUE(model);
  ASSERT_EQ(model->read(true), std::nullopt);
  ASSERT_TRUE(model->find_tag(TagKind::Id3v2));
  model->set_field(TagField::Title, std::string(20000, 'n'));
  fs::create_hard_link(path, dir / "link.mp3");
  fs::permissions(path, fs::perms(0640));
  EXPECT_EQ(model->save(), std::nullopt);
  EXPECT_NE(read_file(path).find(std::string(20000, 'n')), std::string::npos);
}

}  // namespace
}  // namespace vornelle::test
