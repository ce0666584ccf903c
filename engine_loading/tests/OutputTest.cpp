// Bounded formatting into the 4096-byte path buffers: longer output is cut
// to 4095 characters and terminated, and nothing is written past the buffer.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "engine_loading/EngineInterface.h"
#include "engine_loading/Output.h"

namespace quenda {
namespace {

TEST(FormatBounded, CutsAndTerminatesInsideTheBuffer) {
  char buffer[kPathBufferSize + 16];
  for (size_t length : {size_t(10), size_t(4095), size_t(4096), size_t(5000)}) {
    memset(buffer, '#', sizeof buffer);
    std::string value(length, 'v');
    FormatBounded(buffer, "BREL_APP_FILE=%s", value.c_str());
    std::string expected = ("BREL_APP_FILE=" + value).substr(0, kPathBufferSize - 1);
    EXPECT_EQ(std::string(buffer), expected) << length;
    EXPECT_EQ(std::string(buffer + kPathBufferSize, 16), std::string(16, '#')) << length;
  }
}

}  // namespace
}  // namespace quenda
