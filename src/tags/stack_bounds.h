#pragma once

#include <cstdint>

namespace vornelle {

// The lowest usable address of the stack the caller is running on (stacks grow down on every
// target this library builds for), or 0 when it cannot be told: a stack the thread library
// does not know, such as a coroutine's or a signal stack.
uintptr_t stack_low_end();

}  // namespace vornelle
