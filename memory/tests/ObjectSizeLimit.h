// Requests larger than any object may be (above PTRDIFF_MAX bytes) are
// refused by every entry point of the allocation family, as out of memory;
// shared by the tests of the allocator and of the sanitizer build's family.
#pragma once

#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>

#include <gtest/gtest.h>

// Not constants, so that the compiler does not refuse the calls itself.
inline volatile size_t sJustTooLarge = size_t(PTRDIFF_MAX) + 1;
inline volatile size_t sFarTooLarge = 0xc0000000;

inline void ExpectRequestsAboveTheObjectLimitRefused() {
  void* live = malloc(100);
  ASSERT_NE(live, nullptr);
  memset(live, 0x3c, 100);
  for (size_t size : {size_t(sJustTooLarge), size_t(sFarTooLarge)}) {
    SCOPED_TRACE(testing::Message() << "size 0x" << std::hex << size);
    // errno: ENOMEM where the family sets it; memalign and its kin leave it.
    struct Case {
      const char* call;
      bool setsErrno;
      std::function<void*()> run;
    } cases[] = {
        {"malloc", true, [&] { return malloc(size); }},
        {"calloc(1, n)", true, [&] { return calloc(1, size); }},
        {"calloc(4, n / 4)", true, [&] { return calloc(4, size / 4); }},
        {"realloc(live, n)", true, [&] { return realloc(live, size); }},
        {"realloc(null, n)", true, [&] { return realloc(nullptr, size); }},
        {"memalign(16, n)", false, [&] { return memalign(16, size); }},
        {"memalign(1 MiB, n)", false, [&] { return memalign(size_t(1) << 20, size); }},
        {"aligned_alloc(4096, n)", false, [&] { return aligned_alloc(4096, size); }},
        {"valloc(n)", false, [&] { return valloc(size); }},
        {"strndup(text, n - 1)", true, [&] { return static_cast<void*>(strndup("text", size - 1)); }},
    };
    for (const Case& c : cases) {
      errno = 0;
      void* r = c.run();
      EXPECT_EQ(r, nullptr) << c.call;
      if (c.setsErrno) {
        EXPECT_EQ(errno, ENOMEM) << c.call;
      }
      free(r);
    }
    void* out = nullptr;
    EXPECT_EQ(posix_memalign(&out, 64, size), ENOMEM);
    EXPECT_EQ(out, nullptr);
  }
  // The block given to the refused realloc is intact.
  for (int i = 0; i < 100; i++) ASSERT_EQ(static_cast<unsigned char*>(live)[i], 0x3c);
  free(live);
}
