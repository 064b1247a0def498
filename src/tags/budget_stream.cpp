#include "tags/budget_stream.h"

#include "tags/stack_bounds.h"

namespace vornelle {

BudgetStream::BudgetStream(TagLib::IOStream& inner, IoBudget budget) : inner_(inner), budget_(budget) { restart(); }

void BudgetStream::restart() {
  const long size = inner_.length();
  const uint64_t file_size = size > 0 ? static_cast<uint64_t>(size) : 0;
  deadline_ = std::chrono::steady_clock::now() + budget_.deadline;
  read_limit_ = budget_.read_factor * file_size + budget_.read_slack;
  write_limit_ = file_size + budget_.write_slack;
  const uintptr_t low = stack_low_end();
  stack_floor_ = low == 0 ? 0 : low + budget_.min_free_stack;
  calls_ = 0;
  read_ = 0;
  written_ = 0;
  tripped_.clear();
}

void BudgetStream::trip(const std::string& why) const {
  tripped_ = why;
  if (trip_action_ == TripAction::Throw) throw GuardTripped(why);
}

bool BudgetStream::admit() const {
  if (!tripped_.empty()) return false;
  if (++calls_ > budget_.max_calls) {
    trip("too many I/O calls");
    return false;
  }
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (stack_floor_ != 0 && here < stack_floor_) {
    trip("stack nearly exhausted");
    return false;
  }
  // The clock is read once per 64 calls; a call costs far less than the deadline's slack.
  if ((calls_ & 63) == 1 && std::chrono::steady_clock::now() > deadline_) {
    trip("deadline passed");
    return false;
  }
  return true;
}

bool BudgetStream::admit_read(unsigned long length) {
  if (!admit()) return false;
  if (length > budget_.max_single_read) {
    trip("single read too large");
    return false;
  }
  return true;
}

bool BudgetStream::admit_write(uint64_t bytes) {
  if (!admit()) return false;
  written_ += bytes;
  if (written_ > write_limit_) {
    trip("too much written");
    return false;
  }
  return true;
}

TagLib::ByteVector BudgetStream::readBlock(unsigned long length) {
  // A read past the end only returns what is there: judge the bytes it can really fetch, so a
  // size field that overstates a small file is no reason to give up on it.
  const long remaining = inner_.length() - inner_.tell();
  if (remaining >= 0 && length > static_cast<unsigned long>(remaining)) length = static_cast<unsigned long>(remaining);
  if (!admit_read(length)) return {};
  TagLib::ByteVector data = inner_.readBlock(length);
  read_ += data.size();
  if (read_ > read_limit_) {
    trip("too much read");
    return {};
  }
  return data;
}

StreamBytes BudgetStream::bytes_at(long offset, unsigned long length) {
  auto* inner = dynamic_cast<ViewableStream*>(&inner_);
  if (inner == nullptr) return {read_at(*this, offset, length), std::nullopt};
  // Counted as read_at(*this, offset, length) counts: a seek, then a read of what is there.
  seek(offset, Beginning);
  const long remaining = inner_.length() - inner_.tell();
  if (remaining >= 0 && length > static_cast<unsigned long>(remaining)) length = static_cast<unsigned long>(remaining);
  if (!admit_read(length)) return {};
  StreamBytes bytes = inner->bytes_at(inner_.tell(), length);
  read_ += bytes.bytes().size();
  if (read_ > read_limit_) {
    trip("too much read");
    return {};
  }
  return bytes;
}

void BudgetStream::writeBlock(const TagLib::ByteVector& data) {
  if (admit_write(data.size())) inner_.writeBlock(data);
}

void BudgetStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) {
  if (admit_write(data.size())) inner_.insert(data, start, replace);
}

void BudgetStream::removeBlock(unsigned long start, unsigned long length) {
  if (admit()) inner_.removeBlock(start, length);
}

void BudgetStream::seek(long offset, Position p) {
  // Seeks still move once tripped: a loop that waits for the position to reach an end must
  // see it get there.
  admit();
  inner_.seek(offset, p);
}

long BudgetStream::tell() const {
  admit();
  return inner_.tell();
}

long BudgetStream::length() {
  // Once tripped, the stream looks empty, so a loop that walks towards its end stops.
  if (!admit() && trip_action_ == TripAction::EndOfFile) return 0;
  return inner_.length();
}

void BudgetStream::truncate(long length) {
  if (admit()) inner_.truncate(length);
}

}  // namespace vornelle
