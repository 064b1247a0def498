#include "tags/stack_bounds.h"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace vornelle {
namespace {

// The most of the main thread's stack that is counted on. The kernel keeps at least 128 MiB
// below the stack's top free of other mappings, so a frame within this distance of the top
// is on the main stack.
constexpr uintptr_t kMainStackCap = 8u << 20;

uintptr_t page_size() {
  const unsigned long size = getauxval(AT_PAGESZ);
  return size != 0 ? size : 4096;
}

// glibc answers pthread_getattr_np for the main thread by parsing /proc/self/maps, tens of
// microseconds a call. The kernel copies the executable's name to the very top of the
// initial stack, so the page above that name is the stack's top, and the stack may grow
// down from there by the stack limit (capped); that is the bound glibc reports as well.
std::optional<uintptr_t> main_stack_low_end(uintptr_t here) {
  const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (name == nullptr) return std::nullopt;
  const uintptr_t page = page_size();
  const uintptr_t name_end = reinterpret_cast<uintptr_t>(name) + std::strlen(name) + 1;
  const uintptr_t top = (name_end + page - 1) & ~(page - 1);
  if (here >= top || top - here >= kMainStackCap) return std::nullopt;
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return std::nullopt;
  uintptr_t size = kMainStackCap;
  if (limit.rlim_cur != RLIM_INFINITY) size = std::min<uintptr_t>(size, limit.rlim_cur);
  size &= ~(page - 1);
  if (top - here >= size) return std::nullopt;
  return top - size;
}

}  // namespace

uintptr_t stack_low_end() {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (const std::optional<uintptr_t> low = main_stack_low_end(here)) return *low;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* address = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &address, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return 0;
  const auto low = reinterpret_cast<uintptr_t>(address);
  // A frame outside the thread's own stack runs on a stack of its own making.
  if (here < low || here - low >= size) return 0;
  return low;
}

}  // namespace vornelle
