// CPU feature flags: the load-time order of the initialiser, the leaf ranges
// of HasCpuidBits, and the flags checked three ways.
//
// Which checks are sound depends on where the test runs. Where 32-bit code
// runs under user-mode emulation, CPUID is answered by the emulator, which
// describes a processor of its own making (its own brand string, features
// the host may lack and the reverse), while /proc/cpuinfo describes the host.
// So:
//  - every flag must equal what an independent reading of the same CPUID
//    (the compiler's <cpuid.h>) and XGETBV gives: sound everywhere;
//  - every flag reported must be usable: an instruction of that set runs
//    (in a child, so an illegal instruction shows as a signal): sound
//    everywhere, since an emulator executes what it reports;
//  - the flags must equal the kernel's /proc/cpuinfo flags only when the
//    processor answering CPUID is the one the kernel describes, i.e. its
//    brand string is the kernel's "model name"; otherwise that test skips.
#include <cpuid.h>
#include <x86intrin.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "services/CpuFlags.h"
#include "testsupport/ChildProcess.h"
#include "time/TimeStamp.h"

using quenda::cpu_internal::CpuidRegister;
using quenda::cpu_internal::HasCpuidBits;
using quenda::testing::RunInChild;
namespace flags = quenda::sse_private;

namespace {

struct Flag {
  const char* cpuinfoName;  // the kernel's name for it
  bool enabled;
  void (*use)();  // runs one instruction of the set
};

__attribute__((target("sse3"))) void UseSse3() {
  volatile __m128 v = _mm_set1_ps(1.0f);
  volatile __m128 r = _mm_hadd_ps(v, v);
  (void)r;
}
__attribute__((target("ssse3"))) void UseSsse3() {
  volatile __m128i v = _mm_set1_epi8(-3);
  volatile __m128i r = _mm_abs_epi8(v);
  (void)r;
}
__attribute__((target("sse4a"))) void UseSse4a() {
  volatile __m128i v = _mm_set1_epi32(0x12345678);
  volatile __m128i r = _mm_extracti_si64(v, 8, 4);
  (void)r;
}
__attribute__((target("sse4.1"))) void UseSse41() {
  volatile __m128i v = _mm_set1_epi32(7);
  volatile __m128i r = _mm_mullo_epi32(v, v);
  (void)r;
}
__attribute__((target("sse4.2"))) void UseSse42() {
  volatile unsigned int crc = _mm_crc32_u32(0, 0x12345678);
  (void)crc;
}
__attribute__((target("avx"))) void UseAvx() {
  volatile __m256 v = _mm256_set1_ps(2.0f);
  volatile __m256 r = _mm256_add_ps(v, v);
  (void)r;
}
__attribute__((target("avx2"))) void UseAvx2() {
  volatile __m256i v = _mm256_set1_epi32(2);
  volatile __m256i r = _mm256_add_epi32(v, v);
  (void)r;
}

std::vector<Flag> Flags() {
  return {
      {"pni", flags::sse3_enabled, UseSse3},        {"ssse3", flags::ssse3_enabled, UseSsse3},
      {"sse4a", flags::sse4a_enabled, UseSse4a},    {"sse4_1", flags::sse4_1_enabled, UseSse41},
      {"sse4_2", flags::sse4_2_enabled, UseSse42},  {"avx", flags::avx_enabled, UseAvx},
      {"avx2", flags::avx2_enabled, UseAvx2},
  };
}

bool CpuidBit(unsigned leaf, int reg, unsigned bits) {
  unsigned r[4] = {};
  if (!__get_cpuid_count(leaf, 0, &r[0], &r[1], &r[2], &r[3])) return false;
  return (r[reg] & bits) == bits;
}

std::string Collapse(const std::string& text) {
  std::istringstream words(text);
  std::string word, out;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

std::string CpuidBrand() {
  unsigned r[12] = {};
  for (unsigned i = 0; i < 3; i++) {
    if (!__get_cpuid(0x80000002 + i, &r[4 * i], &r[4 * i + 1], &r[4 * i + 2], &r[4 * i + 3])) {
      return "";
    }
  }
  return Collapse(std::string(reinterpret_cast<const char*>(r), 48).c_str());
}

// The first processor's "model name" and "flags" lines of /proc/cpuinfo.
bool ReadCpuinfo(std::string* modelName, std::set<std::string>* kernelFlags) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  bool haveModel = false, haveFlags = false;
  while (std::getline(in, line) && !(haveModel && haveFlags)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = Collapse(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    if (key == "model name" && !haveModel) {
      *modelName = Collapse(value);
      haveModel = true;
    } else if (key == "flags" && !haveFlags) {
      std::istringstream words(value);
      for (std::string w; words >> w;) kernelFlags->insert(w);
      haveFlags = true;
    }
  }
  return haveModel && haveFlags;
}

}  // namespace

TEST(CpuFlags, InitialiserRunsBeforeTheTimeStampInitialiser) {
  const auto& record = quenda::cpu_internal::sFlagInitRecord;
  EXPECT_TRUE(record.ran);
  EXPECT_FALSE(record.timeStampsReadyBefore);
  ASSERT_FALSE(quenda::sInitialStamp.IsNull());
  EXPECT_LE(record.clockAfterFlags, quenda::sInitialStamp.RawTicks());
}

TEST(CpuFlags, LeavesBeyondTheirRangeAreNeverAsked) {
  unsigned basicMax = __get_cpuid_max(0, nullptr);
  unsigned extendedMax = __get_cpuid_max(0x80000000, nullptr);
  ASSERT_GE(basicMax, 1u);
  // No bits asked: true exactly when the leaf is within range.
  EXPECT_TRUE(HasCpuidBits(basicMax, CpuidRegister::EAX, 0));
  EXPECT_FALSE(HasCpuidBits(basicMax + 1, CpuidRegister::EAX, 0));
  if (extendedMax >= 0x80000000) {
    EXPECT_TRUE(HasCpuidBits(extendedMax, CpuidRegister::EAX, 0));
    EXPECT_FALSE(HasCpuidBits(extendedMax + 1, CpuidRegister::EAX, 0));
  }
  // All of the bits must be set, in the register asked for.
  unsigned a, b, c, d;
  __cpuid_count(1, 0, a, b, c, d);
  EXPECT_TRUE(HasCpuidBits(1, CpuidRegister::EDX, d));
  EXPECT_TRUE(HasCpuidBits(1, CpuidRegister::ECX, c));
  EXPECT_EQ(HasCpuidBits(1, CpuidRegister::ECX, d), (c & d) == d);
  if (c != ~0u) {
    unsigned lowestClear = ~c & (0u - ~c);
    EXPECT_FALSE(HasCpuidBits(1, CpuidRegister::ECX, c | lowestClear));
  }
}

TEST(CpuFlags, MatchAnIndependentReadingOfCpuid) {
  const int EBX = 1, ECX = 2;
  bool avx = CpuidBit(1, ECX, 0x1C000000);
  if (avx) {
    unsigned low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    avx = (low & 6) == 6;
  }
  EXPECT_EQ(flags::sse3_enabled, CpuidBit(1, ECX, 1u << 0));
  EXPECT_EQ(flags::ssse3_enabled, CpuidBit(1, ECX, 1u << 9));
  EXPECT_EQ(flags::sse4a_enabled, CpuidBit(0x80000001, ECX, 1u << 6));
  EXPECT_EQ(flags::sse4_1_enabled, CpuidBit(1, ECX, 1u << 19));
  EXPECT_EQ(flags::sse4_2_enabled, CpuidBit(1, ECX, 1u << 20));
  EXPECT_EQ(flags::avx_enabled, avx);
  EXPECT_EQ(flags::avx2_enabled, avx && CpuidBit(7, EBX, 1u << 5));
}

TEST(CpuFlags, EveryReportedSetIsUsable) {
  for (const Flag& flag : Flags()) {
    if (!flag.enabled) continue;
    auto result = RunInChild(flag.use);
    EXPECT_TRUE(result.exited && result.exitCode == 0)
        << flag.cpuinfoName << " reported but its instruction died of signal " << result.signal;
  }
}

TEST(CpuFlags, MatchTheKernelsFlagsOnTheProcessorItDescribes) {
  std::string modelName;
  std::set<std::string> kernelFlags;
  ASSERT_TRUE(ReadCpuinfo(&modelName, &kernelFlags));
  std::string brand = CpuidBrand();
  if (brand != modelName) {
    GTEST_SKIP() << "CPUID is answered by \"" << brand << "\", the kernel describes \""
                 << modelName << "\" (emulated processor)";
  }
  for (const Flag& flag : Flags()) {
    EXPECT_EQ(flag.enabled, kernelFlags.count(flag.cpuinfoName) == 1) << flag.cpuinfoName;
  }
}
