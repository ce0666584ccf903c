// The two-character escape table and the zero-initialised exported data.
#include <gtest/gtest.h>

#include "services/ConstantTables.h"

using quenda::detail::gTwoCharEscapes;

TEST(ConstantTables, EscapeTableHoldsExactlyTheShortEscapes) {
  const struct {
    unsigned char character;
    char letter;
  } escapes[] = {{0x08, 'b'}, {0x09, 't'}, {0x0A, 'n'}, {0x0C, 'f'},
                 {0x0D, 'r'}, {0x22, '"'}, {0x5C, '\\'}};
  // Entries not listed above stay 0, so comparing all 256 catches an extra escape in the table as
  // well as a missing or wrong one.
  char expected[256] = {};
  for (const auto& e : escapes) expected[e.character] = e.letter;
  for (int c = 0; c < 256; c++) {  // vertical tab and solidus included: 0
    EXPECT_EQ(gTwoCharEscapes[c], expected[c]) << "byte " << c;
  }
}

TEST(ConstantTables, ZeroInitialisedData) {
  EXPECT_EQ(quenda::detail::gChaosFeatures, 0);
  EXPECT_EQ(quenda::detail::gChaosModeCounter, 0);
  // The object has to exist with a size of one byte, not merely read as zero.
  EXPECT_EQ(sizeof quenda::Unused, 1u);
  EXPECT_EQ(quenda::Unused.mDummy, 0);
}
