#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelle::test {

// A crafted file that reaches one of TagLib 1.13's resource-exhaustion faults (or, where
// `hostile` is false, an odd but harmless shape), built in memory from a generated fixture or
// from scratch. None is committed: the biggest are megabytes.
struct HostileFile {
  std::string name;       // also the test case name
  std::string extension;  // decides the TagLib class
  bool hostile = true;    // false: the read guard must let it through (some still harm a save)
  std::function<std::string()> build;
};

// Every hostile class the guard knows, plus the harmless lookalikes.
const std::vector<HostileFile>& hostile_files();
const HostileFile& hostile_file(std::string_view name);

// Writes `file` into `dir` as "<name>.<extension>" and returns the path.
std::filesystem::path write_hostile_file(const HostileFile& file, const std::filesystem::path& dir);

// The single generators, for tests that need other sizes.
std::string mp4_nested_moov(int depth);
std::string id3v2_nested_chapters(int depth);
// A PRIV frame compressed with zlib: `inflated_size` bytes of zeros, or of random letters from
// the first `alphabet` of a..z.
std::string id3v2_compressed_frame(int version, uint64_t inflated_size, int alphabet);
std::string id3v2_data_length_overrun(int frames);
std::string vorbis_comment_wrapping();
std::string flac_with_comment(const std::string& comment);
std::string ogg_with_comment(std::string_view base_fixture, const std::string& comment_packet);
std::string mp4_with_stco_count(uint32_t count);
std::string wavpack_with_wrapping_block();
std::string musepack_sv8_wrapping_size();

// Audio frames of the MPEG base fixture, without its tag.
std::string mpeg_audio();

// Runs `body` on a new thread whose stack holds `stack_size` bytes and waits for it.
void run_with_stack(size_t stack_size, const std::function<void()>& body);

}  // namespace vornelle::test
