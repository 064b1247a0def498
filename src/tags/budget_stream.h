#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <taglib/tiostream.h>

#include "tags/stream_read.h"

namespace vornelle {

// Thrown by BudgetStream, in its throwing mode, when an operation exceeds its budget. It
// unwinds through TagLib; the caller catches it (with catch (...) around every TagLib call)
// and treats the file as unreadable or the save as failed.
class GuardTripped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What BudgetStream does when a budget runs out.
enum class TripAction {
  // Throws GuardTripped: a save must stop where it is, not go on with writes dropped.
  Throw,
  // Answers every later call as an empty stream would (reads return nothing, the length is
  // 0): a TagLib constructor then ends by itself, where an exception unwinding out of it
  // would leak the private data it had allocated.
  EndOfFile,
};

// Limits for one open or one save.
struct IoBudget {
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(10);
  uint64_t max_calls = 2'000'000;
  // Bytes one read may return at most; what a request asks beyond the end of the stream does
  // not count, since no stream returns it.
  uint64_t max_single_read = 256ull << 20;
  // Total reads at most read_factor × the file size + read_slack.
  uint64_t read_factor = 4;
  uint64_t read_slack = 64ull << 20;
  // Total bytes written or inserted at most the file size + write_slack.
  uint64_t write_slack = 64ull << 20;
  // Stack the calling thread must still have free at every stream call.
  uint64_t min_free_stack = 64 * 1024;
};

// A TagLib stream that forwards every call to another stream and trips when the current
// operation runs out of time, I/O calls, read or write volume, or stack (measured against the
// bounds of the stack that last called restart(), when they are known). It trips once, by
// throwing or by ending the stream (TripAction): afterwards reads return nothing, writes are
// dropped and seeks still move, so any code that still runs ends quickly and destructors
// never meet a throw. Check tripped() before trusting anything read or written through it.
class BudgetStream : public TagLib::IOStream, public ViewableStream {
 public:
  explicit BudgetStream(TagLib::IOStream& inner, IoBudget budget = {});
  BudgetStream(const BudgetStream&) = delete;
  BudgetStream& operator=(const BudgetStream&) = delete;

  // Starts a new operation (an open or a save) on the calling thread: a fresh deadline and
  // fresh counters, sized from the inner stream's current length. The constructor calls it.
  void restart();
  // The same, with other limits from now on.
  void restart(const IoBudget& budget) {
    budget_ = budget;
    restart();
  }

  // Why the budget tripped, or empty when it has not.
  const std::string& tripped() const { return tripped_; }

  // Sets what a trip does from now on (Throw at construction) and returns the previous action.
  TripAction set_trip_action(TripAction action) { return std::exchange(trip_action_, action); }

  TagLib::FileName name() const override { return inner_.name(); }
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector& data) override;
  void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
  void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
  bool readOnly() const override { return inner_.readOnly(); }
  bool isOpen() const override { return inner_.isOpen(); }
  void seek(long offset, Position p = Beginning) override;
  void clear() override { inner_.clear(); }
  long tell() const override;
  long length() override;
  void truncate(long length) override;
  // A seek and a read, counted as such, with the bytes shown by the stream below where it
  // can show them.
  StreamBytes bytes_at(long offset, unsigned long length) override;

 private:
  // Counts one call; trips when any budget is exceeded. False once tripped.
  bool admit() const;
  // Records the reason and throws in the throwing mode.
  void trip(const std::string& why) const;
  bool admit_read(unsigned long length);
  bool admit_write(uint64_t bytes);

  TagLib::IOStream& inner_;
  IoBudget budget_;
  std::chrono::steady_clock::time_point deadline_{};
  uint64_t read_limit_ = 0;
  uint64_t write_limit_ = 0;
  uintptr_t stack_floor_ = 0;  // lowest address the stack may reach, 0 when unknown
  mutable uint64_t calls_ = 0;
  uint64_t read_ = 0;
  uint64_t written_ = 0;
  mutable std::string tripped_;
  TripAction trip_action_ = TripAction::Throw;
};

}  // namespace vornelle
