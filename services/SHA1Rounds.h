// SHA-1's rounds for the 32-bit x86 integer unit, shared by the scalar and
// the vector compression paths (SHA1Paths.h).
//
// With the frame pointer kept, six registers are free: the five working
// variables and one scratch register, and a round fits in them only when
// every schedule word is read from the stack frame and each partial sum is
// added into e as soon as it is made. The compiler's own allocation of the
// same expressions spills a variable in nearly every round, so each round is
// one asm statement with exactly that use of registers:
//
//   e += rotl(a, 5) + f(b, c, d) + K + W[t];  b = rotl(b, 30)
//
// f is Ch for rounds 0-19, Parity for 20-39 and 60-79, Maj for 40-59. Maj is
// added as (b & c) + ((b ^ c) & d): the two have no bit in common.
//
// Where fewer registers are free (the address sanitizer keeps one for its
// own frame; unoptimised code keeps variables in memory) the same rounds are
// plain expressions. Both forms take the same arguments, F being one of the
// SHA1_F_ names below.
#pragma once

#include <stdint.h>

#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__) || !defined(__i386__)

inline uint32_t Sha1Rotl(uint32_t aValue, int aBits) {
  return (aValue << aBits) | (aValue >> (32 - aBits));
}

#define SHA1_F_CH(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define SHA1_F_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F_MAJ(b, c, d) (((b) & (c)) | (((b) | (c)) & (d)))

#define SHA1_ROUND_PLUS_K(F, a, b, c, d, e, plusK)  \
  do {                                              \
    e += Sha1Rotl(a, 5) + F(b, c, d) + (plusK);     \
    b = Sha1Rotl(b, 30);                            \
  } while (0)
#define SHA1_ROUND_WORD(F, K, a, b, c, d, e, word) \
  SHA1_ROUND_PLUS_K(F, a, b, c, d, e, uint32_t(K) + (word))
#define SHA1_ROUND_SUM(F, a, b, c, d, e, sum) SHA1_ROUND_PLUS_K(F, a, b, c, d, e, (sum))
#define SHA1_ROUND_EXTEND(F, K, a, b, c, d, e, w, index)                                     \
  do {                                                                                      \
    w[(index) & 15] = Sha1Rotl(w[((index) - 3) & 15] ^ w[((index) - 8) & 15] ^              \
                                   w[((index) - 14) & 15] ^ w[(index) & 15],                \
                               1);                                                          \
    SHA1_ROUND_WORD(F, K, a, b, c, d, e, w[(index) & 15]);                                  \
  } while (0)

#else

// f(b, c, d) added into e.
#define SHA1_F_CH                         \
  "movl %[rc], %[rt]\n\t"                   \
  "xorl %[rd], %[rt]\n\t"                   \
  "andl %[rb], %[rt]\n\t"                   \
  "xorl %[rd], %[rt]\n\t"                   \
  "addl %[rt], %[re]\n\t"
#define SHA1_F_PARITY                     \
  "movl %[rb], %[rt]\n\t"                   \
  "xorl %[rc], %[rt]\n\t"                   \
  "xorl %[rd], %[rt]\n\t"                   \
  "addl %[rt], %[re]\n\t"
#define SHA1_F_MAJ                        \
  "movl %[rb], %[rt]\n\t"                   \
  "xorl %[rc], %[rt]\n\t"                   \
  "andl %[rd], %[rt]\n\t"                   \
  "addl %[rt], %[re]\n\t"                   \
  "movl %[rb], %[rt]\n\t"                   \
  "andl %[rc], %[rt]\n\t"                   \
  "addl %[rt], %[re]\n\t"
// rotl(a, 5) added into e, and b rotated.
#define SHA1_A_AND_B                      \
  "movl %[ra], %[rt]\n\t"                   \
  "roll $5, %[rt]\n\t"                     \
  "addl %[rt], %[re]\n\t"                   \
  "rorl $2, %[rb]"

#define SHA1_ROUND_OPERANDS(a, b, c, d, e) \
  [re] "+r"(e), [rb] "+r"(b), [rt] "=&r"(scratch) : [ra] "r"(a), [rc] "r"(c), [rd] "r"(d)

// A round whose schedule word `word` is in memory and whose constant is K.
#define SHA1_ROUND_WORD(F, K, a, b, c, d, e, word)                          \
  do {                                                                      \
    uint32_t scratch;                                                       \
    __asm__("movl %[rw], %[rt]\n\t"                                           \
            "leal %c[rk](%[re], %[rt]), %[re]\n\t" F SHA1_A_AND_B               \
            : SHA1_ROUND_OPERANDS(a, b, c, d, e), [rw] "m"(word), [rk] "i"(K)); \
  } while (0)

// A round whose schedule word, its constant already added, is in memory.
#define SHA1_ROUND_SUM(F, a, b, c, d, e, sum)                              \
  do {                                                                      \
    uint32_t scratch;                                                       \
    __asm__("addl %[rw], %[re]\n\t" F SHA1_A_AND_B                           \
            : SHA1_ROUND_OPERANDS(a, b, c, d, e), [rw] "m"(sum));             \
  } while (0)

// A round that first extends the 16-word window `w` in place to word index:
// W[t] = rotl(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16], 1), W[t-16] being the
// word it replaces.
#define SHA1_ROUND_EXTEND(F, K, a, b, c, d, e, w, index)                        \
  do {                                                                      \
    uint32_t scratch;                                                       \
    __asm__("movl %[rw3], %[rt]\n\t"                                          \
            "xorl %[rw8], %[rt]\n\t"                                          \
            "xorl %[rw14], %[rt]\n\t"                                         \
            "xorl %[rw16], %[rt]\n\t"                                         \
            "roll $1, %[rt]\n\t"                                             \
            "movl %[rt], %[rw16]\n\t"                                         \
            "leal %c[rk](%[re], %[rt]), %[re]\n\t" F SHA1_A_AND_B               \
            : [re] "+r"(e), [rb] "+r"(b), [rt] "=&r"(scratch),                 \
              [rw16] "+m"(w[(index) & 15])                                       \
            : [ra] "r"(a), [rc] "r"(c), [rd] "r"(d), [rw3] "m"(w[((index) - 3) & 15]), \
              [rw8] "m"(w[((index) - 8) & 15]), [rw14] "m"(w[((index) - 14) & 15]), [rk] "i"(K)); \
  } while (0)

#endif
