// SHA-1 message digest, exported to the engine, which creates the objects in
// its own memory: the field layout below is part of the interface.
//
// One object digests one message: construct, update any number of times,
// finish once. Whole 64-byte blocks are compressed straight from the caller's
// memory; only a partial block is buffered. Nothing allocates.
#pragma once

#include <stdint.h>

namespace quenda {

class SHA1Sum {
 public:
  enum { kHashSize = 20 };
  typedef uint8_t Hash[kHashSize];

  // Zero bytes counted, not finished, the chaining values at SHA-1's initial
  // hash value; the block and the schedule are left uninitialised.
  SHA1Sum();

  // Appends `aLength` bytes at `aData` (any alignment) to the message.
  void update(const void* aData, uint32_t aLength);

  // Pads the message, writes the digest (big-endian chaining values) and
  // marks the object finished. Using the object afterwards gives nothing
  // meaningful.
  void finish(Hash& aHashOut);

 private:
  // Whole blocks are compressed by the path of SHA1Paths.h chosen from the
  // CPU flags, into the chaining values, with the schedule area of mState
  // as scratch.
  // Invariant: the bytes waiting in mBlock are the first
  // mByteCount % 64 bytes of it; the rest of mBlock is scratch.
  union {
    uint8_t mBytes[64];
    uint32_t mWords[16];
  } mBlock;
  uint64_t mByteCount;  // message bytes given to update (padding included after finish)
  // 0-4: chaining values; 5-20: the 16-word message schedule window; 21: spare.
  uint32_t mState[22];
  bool mFinished;  // recorded by finish; nothing reads it
};

}  // namespace quenda
