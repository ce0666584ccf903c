// SHA-1: the published test messages, piecewise feeding, the padding at the
// block boundaries (seen through the shared object layout), agreement with
// an independent implementation over random messages, and each compression
// path the processor offers forced in turn against the scalar one.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "services/SHA1.h"
#include "services/SHA1Paths.h"

using quenda::SHA1Sum;
using quenda::sha1_internal::Path;

namespace {

std::string Hex(const uint8_t* bytes, size_t size) {
  std::string out;
  // Two hex digits and the terminating NUL that snprintf writes.
  char digits[3];
  for (size_t i = 0; i < size; i++) {
    snprintf(digits, sizeof digits, "%02x", bytes[i]);
    out += digits;
  }
  return out;
}

// Feeds `message` in pieces of `piece` bytes (all of it at once for 0).
std::string Digest(const std::string& message, size_t piece = 0) {
  SHA1Sum sum;
  // For an empty message the piece size stays 0, but the loop below never runs, so it cannot spin
  // without advancing.
  if (piece == 0) piece = message.size();
  for (size_t at = 0; at < message.size(); at += piece) {
    // The last piece may be shorter: 1000 bytes in pieces of 63 make 15 full ones and one of 55.
    size_t take = std::min(piece, message.size() - at);
    sum.update(message.data() + at, uint32_t(take));
    sum.update(message.data(), 0);  // changes nothing
  }
  SHA1Sum::Hash hash;
  sum.finish(hash);
  return Hex(hash, sizeof hash);
}

std::string ReferenceDigest(const void* data, size_t size) {
  uint8_t hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, hash, &length, EVP_sha1(), nullptr);
  return Hex(hash, length);
}

// The engine's view of the object: the counter at offset 64, the finished
// flag at offset 160.
uint64_t ByteCountOf(const SHA1Sum& sum) {
  // The counter is private, so it is copied out by offset; the SHA1Sum constructor asserts at
  // compile time that it sits at 64.
  uint64_t count;
  memcpy(&count, reinterpret_cast<const char*>(&sum) + 64, sizeof count);
  return count;
}
bool FinishedOf(const SHA1Sum& sum) { return reinterpret_cast<const char*>(&sum)[160] != 0; }

// The generator is taken by reference, so successive calls continue one sequence instead of
// repeating the same bytes.
std::string RandomBytes(std::mt19937& random, size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = char(random());
  return bytes;
}

}  // namespace

struct PublishedCase {
  std::string message;
  const char* digest;
};
const PublishedCase kPublished[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
       "rsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(SHA1, PublishedTestMessages) {
  for (const PublishedCase& c : kPublished) {
    EXPECT_EQ(Digest(c.message), c.digest) << "message of " << c.message.size() << " bytes";
  }
}

TEST(SHA1, PiecesGiveTheSameDigestAsOneUpdate) {
  std::mt19937 random(7);
  std::string message = RandomBytes(random, 1000);
  std::string whole = Digest(message);
  EXPECT_EQ(whole, ReferenceDigest(message.data(), message.size()));
  // Pieces of 1 always pass through the block buffer, and 64 always bypasses it. 63 and 65 shift
  // the fill level with each call, so update must complete a partial block and then buffer what is
  // left over.
  for (size_t piece : {1, 63, 64, 65}) {
    EXPECT_EQ(Digest(message, piece), whole) << "pieces of " << piece;
  }
  // Whole blocks are read straight from the caller's memory at any alignment.
  std::string shifted = "x" + message;
  SHA1Sum sum;
  sum.update(shifted.data() + 1, uint32_t(message.size()));
  SHA1Sum::Hash hash;
  sum.finish(hash);
  EXPECT_EQ(Hex(hash, sizeof hash), whole);
}

TEST(SHA1, PaddingAtTheBlockBoundaries) {
  struct Case {
    size_t length;
    uint64_t padding;
  } cases[] = {{0, 56}, {55, 1}, {56, 64}, {63, 57}, {64, 56}, {119, 1}, {120, 64}};
  for (const Case& c : cases) {
    std::string message(c.length, 'q');
    SHA1Sum sum;
    sum.update(message.data(), uint32_t(message.size()));
    EXPECT_EQ(ByteCountOf(sum), c.length);
    EXPECT_FALSE(FinishedOf(sum));
    SHA1Sum::Hash hash;
    sum.finish(hash);
    // Only the padding goes through update and is counted; the eight length bytes are stored
    // straight into the block. For 55 bytes the counter therefore ends at 56, not 64.
    EXPECT_EQ(ByteCountOf(sum), c.length + c.padding) << c.length << " bytes";
    EXPECT_TRUE(FinishedOf(sum));
    EXPECT_EQ(Hex(hash, sizeof hash), ReferenceDigest(message.data(), message.size()))
        << c.length << " bytes";
  }
}

TEST(SHA1, AgreesWithAnIndependentImplementationOnRandomMessages) {
  std::mt19937 random(180);
  for (int round = 0; round < 300; round++) {
    // The first 200 rounds stay below 300 bytes, where block boundaries are met often; the rest
    // reach up to 4999.
    size_t length = random() % (round < 200 ? 300 : 5000);
    std::string message = RandomBytes(random, length);
    SHA1Sum sum;
    for (size_t at = 0; at < length;) {
      // A piece can be 0 to 149 bytes: empty, within one block or across several. An empty one
      // leaves the position unchanged and the loop draws again.
      size_t take = std::min<size_t>(random() % 150, length - at);
      sum.update(message.data() + at, uint32_t(take));
      at += take;
    }
    SHA1Sum::Hash hash;
    sum.finish(hash);
    ASSERT_EQ(Hex(hash, sizeof hash), ReferenceDigest(message.data(), length))
        << "round " << round << ", " << length << " bytes";
  }
}

// Each path forced in turn: the published digests, and on random messages in
// random pieces the same object bytes as the scalar path after every update
// (chaining values, schedule area, counter and buffered bytes), so that the
// paths can be swapped between calls. The Scalar instance is the forced
// fallback; paths the processor lacks are skipped.
class SHA1PathTest : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (!quenda::sha1_internal::PathAvailable(GetParam())) {
      GTEST_SKIP() << "the processor lacks this path";
    }
  }
  void TearDown() override { quenda::sha1_internal::ForcePath(Path::Automatic); }
};

TEST_P(SHA1PathTest, GivesThePublishedDigestsAndTheScalarPathsState) {
  quenda::sha1_internal::ForcePath(GetParam());
  for (const PublishedCase& c : kPublished) {
    EXPECT_EQ(Digest(c.message), c.digest) << "message of " << c.message.size() << " bytes";
  }

  // Both objects start from zeroed memory, so every byte is comparable.
  const size_t kCompared = 72 + 21 * 4;  // up to the spare word of mState
  std::mt19937 random(27);
  for (int round = 0; round < 40; round++) {
    const std::string message = RandomBytes(random, random() % 3000);
    alignas(SHA1Sum) unsigned char scalarBytes[sizeof(SHA1Sum)] = {};
    alignas(SHA1Sum) unsigned char pathBytes[sizeof(SHA1Sum)] = {};
    SHA1Sum* scalar = new (scalarBytes) SHA1Sum;
    SHA1Sum* path = new (pathBytes) SHA1Sum;
    for (size_t at = 0; at < message.size();) {
      const size_t take = std::min<size_t>(random() % 700, message.size() - at);
      quenda::sha1_internal::ForcePath(Path::Scalar);
      scalar->update(message.data() + at, uint32_t(take));
      quenda::sha1_internal::ForcePath(GetParam());
      path->update(message.data() + at, uint32_t(take));
      at += take;
      ASSERT_EQ(memcmp(scalarBytes, pathBytes, kCompared), 0) << "round " << round << ", at " << at;
    }
    SHA1Sum::Hash hash;
    path->finish(hash);
    ASSERT_EQ(Hex(hash, sizeof hash), ReferenceDigest(message.data(), message.size()))
        << "round " << round;
  }
}

std::string PathName(const ::testing::TestParamInfo<Path>& info) {
  const char* const names[] = {"Automatic", "Scalar", "Ssse3", "Avx", "ShaExtensions"};
  return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Paths, SHA1PathTest,
                         ::testing::Values(Path::Scalar, Path::Ssse3, Path::Avx,
                                           Path::ShaExtensions),
                         PathName);
