// The LZ4 wrapper: round trips through both decompressors, output limits
// and damaged input.
#include <lz4.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/Compression.h"

using quenda::Compression::LZ4;

namespace {

// Compressible but not trivial: words from a small vocabulary with noise.
std::string SampleText(size_t size) {
  static const char* const kWords[] = {"engine ", "quenda ", "block ", "stream ", "digest "};
  std::mt19937 random(4);
  std::string text;
  while (text.size() < size) {
    text += kWords[random() % 5];
    if (random() % 7 == 0) text += char('A' + random() % 26);
  }
  // The loop adds whole words and may overshoot, so the text is cut to exactly the size asked for.
  // For 0 the loop never runs and the text stays empty.
  text.resize(size);
  return text;
}

// The block keeps its worst-case length; only its first size bytes are compressed data.
struct Compressed {
  std::vector<char> block;
  size_t size;
};

Compressed Compress(const std::string& input) {
  Compressed c;
  c.block.resize(size_t(LZ4_compressBound(int(input.size()))));
  c.size = LZ4::compress(input.data(), input.size(), c.block.data());
  return c;
}

}  // namespace

TEST(LZ4, RoundTripThroughBothDecompressors) {
  // 70000 exceeds the 65535 bytes an LZ4 match can reach back. 0 and 1 are too short to shrink: a
  // single byte becomes a token plus a literal.
  for (size_t size : {0, 1, 100, 70000}) {
    std::string input = SampleText(size);
    Compressed c = Compress(input);
    ASSERT_GT(c.size, 0u) << size;
    if (size >= 100) {
      EXPECT_LT(c.size, size);
    }

    std::string trusted(size, '\0');
    EXPECT_TRUE(LZ4::decompress(c.block.data(), &trusted[0], size));
    EXPECT_EQ(trusted, input);

    // The 16 spare bytes make the capacity differ from the decoded length, so outputSize cannot
    // pass by echoing the capacity.
    std::vector<char> checked(size + 16);
    size_t outputSize = 12345;
    EXPECT_TRUE(LZ4::decompress(c.block.data(), c.size, checked.data(), checked.size(), &outputSize));
    EXPECT_EQ(outputSize, size);
    EXPECT_EQ(std::string(checked.data(), outputSize), input);
  }
}

TEST(LZ4, LimitedOutputFitsOrGivesZero) {
  std::string input = SampleText(5000);
  Compressed c = Compress(input);
  std::vector<char> out(c.size);
  EXPECT_EQ(LZ4::compressLimitedOutput(input.data(), input.size(), out.data(), c.size), c.size);
  EXPECT_EQ(memcmp(out.data(), c.block.data(), c.size), 0);
  EXPECT_EQ(LZ4::compressLimitedOutput(input.data(), input.size(), out.data(), c.size - 1), 0u);
}

TEST(LZ4, CheckedDecompressRejectsDamagedInputAndShortOutput) {
  std::string input = SampleText(5000);
  Compressed c = Compress(input);
  std::vector<char> out(input.size());
  size_t outputSize = 999;

  // The first token claims a literal run far beyond the block.
  std::vector<char> damaged(c.block.begin(), c.block.begin() + long(c.size));
  // 15 in the token's upper four bits means the literal length continues, and each 0xFF adds 255
  // and continues it again: at least 15 + 255 + 255 = 525 bytes are claimed.
  damaged[0] = char(0xF0);
  damaged[1] = char(0xFF);
  damaged[2] = char(0xFF);
  EXPECT_FALSE(LZ4::decompress(damaged.data(), damaged.size(), out.data(), out.size(), &outputSize));
  EXPECT_EQ(outputSize, 0u);

  // Reset to a nonzero value, so that the 0 checked below must come from this call.
  outputSize = 999;
  // An LZ4 block ends in literals, so the cut leaves its final run incomplete.
  EXPECT_FALSE(LZ4::decompress(c.block.data(), c.size - 5, out.data(), out.size(), &outputSize));
  EXPECT_EQ(outputSize, 0u);

  outputSize = 999;
  EXPECT_FALSE(LZ4::decompress(c.block.data(), c.size, out.data(), input.size() - 1, &outputSize));
  EXPECT_EQ(outputSize, 0u);
}
