#include "platform/memory.hpp"

#include <malloc.h>

namespace dozez::platform {

void release_free_memory() { ::malloc_trim(0); }

}  // namespace dozez::platform
