/*
 * Compares the low end of the current stack, as stack_low_end finds it, with the one glibc
 * reports. The main thread, a thread with a small stack of its own and a stack made by the caller
 * are covered; for the last the answer must be zero, meaning unknown.
 */
#include "tags/stack_bounds.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace vornelle {
namespace {

// Uses EXPECT because ASSERT macros cannot return from a function with a result.
uintptr_t glibc_low_end() {
  pthread_attr_t attr;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* address = nullptr;
  size_t size = 0;
  EXPECT_EQ(pthread_attr_getstack(&attr, &address, &size), 0);
  pthread_attr_destroy(&attr);
  return reinterpret_cast<uintptr_t>(address);
}

TEST(StackBounds, MainThreadMatchesGlibcWithoutItsMapsParse) {
  // On Linux the two IDs are equal on the main thread alone.
  if (gettid() != getpid()) GTEST_SKIP() << "not on the main thread";
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &limit), 0);
  const uintptr_t ours = stack_low_end();
  const uintptr_t glibc = glibc_low_end();
  ASSERT_NE(ours, 0u);
  // Up to 8 MiB both must agree. Stacks grow down, so under a larger or unlimited limit a higher
  // low end means less stack.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= (8u << 20)) {
    EXPECT_EQ(ours, glibc);
  } else {
    EXPECT_GE(ours, glibc);  // capped, so never more stack than glibc grants
  }
  EXPECT_LT(ours, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

TEST(StackBounds, OtherThreadsUseTheirOwnStack) {
  uintptr_t ours = 0;
  uintptr_t glibc = 0;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  struct Out {
    uintptr_t* ours;
    uintptr_t* glibc;
  } out{&ours, &glibc};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* o = static_cast<Out*>(arg);
                  *o->ours = stack_low_end();
                  *o->glibc = glibc_low_end();
                  return nullptr;
                },
                &out),
            0);
  // The thread writes through pointers to this function's locals, so it must finish before they
  // are read.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_NE(ours, 0u);
  EXPECT_EQ(ours, glibc);
}

// A stack the thread library does not know (a coroutine's) has no known bound, so no frame
// on it is judged against the thread's real stack.
ucontext_t g_caller;
// Starts at 1 so that a zero proves the coroutine ran.
uintptr_t g_on_coroutine = 1;

TEST(StackBounds, UnknownOnAStackOfTheCallersMaking) {
  std::vector<char> stack(256 * 1024);
  ucontext_t coroutine;
  ASSERT_EQ(getcontext(&coroutine), 0);
  coroutine.uc_stack.ss_sp = stack.data();
  coroutine.uc_stack.ss_size = stack.size();
  // When the lambda returns, control resumes in g_caller, just after swapcontext.
  coroutine.uc_link = &g_caller;
  makecontext(&coroutine, [] { g_on_coroutine = stack_low_end(); }, 0);
  ASSERT_EQ(swapcontext(&g_caller, &coroutine), 0);
  EXPECT_EQ(g_on_coroutine, 0u);
}

}  // namespace
}  // namespace vornelle
