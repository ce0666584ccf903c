// The frame-pointer walk: stop rules, skip and maximum on a crafted chain of
// frames, and a walk of the test's own stack through a known call chain.
#include <stdint.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "stackwalk/StackWalk.h"

namespace {

struct Reported {
  uint32_t number;
  void* pc;
  void* sp;
};

void Collect(uint32_t aNumber, void* aPC, void* aSP, void* aClosure) {
  static_cast<std::vector<Reported>*>(aClosure)->push_back({aNumber, aPC, aSP});
}

std::vector<void*> PCsOf(const std::vector<Reported>& frames) {
  std::vector<void*> pcs;
  for (const Reported& f : frames) pcs.push_back(f.pc);
  return pcs;
}

// A chain of eight two-word frames laid out upwards: frame i stores a link to
// frame i + 1 and the pc 0x1000 * (i + 1); the last frame's link is 0.
constexpr int kFrames = 8;

struct CraftedStack {
  alignas(16) uintptr_t words[2 * kFrames];
  void* end;  // the stack end given to the walk: the last frame's base

  CraftedStack() {
    for (int i = 0; i < kFrames; i++) {
      Link(i, i + 1 < kFrames ? Frame(i + 1) : 0);
      words[2 * i + 1] = 0x1000 * (i + 1);
    }
    end = reinterpret_cast<void*>(Frame(kFrames - 1));
  }
  uintptr_t Frame(int i) const { return reinterpret_cast<uintptr_t>(&words[2 * i]); }
  void Link(int i, uintptr_t to) { words[2 * i] = to; }
};

std::vector<void*> PCs(std::initializer_list<uintptr_t> values) {
  std::vector<void*> pcs;
  for (uintptr_t v : values) pcs.push_back(reinterpret_cast<void*>(v));
  return pcs;
}

}  // namespace

TEST(FramePointerStackWalk, StopRulesSkipAndMaximumOnACraftedChain) {
  struct Case {
    const char* name;
    uint32_t skip, max;
    std::function<void(CraftedStack&)> craft;
    std::vector<void*> expected;
  } cases[] = {
      // The last frame's link is 0, so it is never reported.
      {"whole chain", 0, 0, [](CraftedStack&) {},
       PCs({0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000})},
      {"skip 2, maximum 3", 2, 3, [](CraftedStack&) {}, PCs({0x3000, 0x4000, 0x5000})},
      {"maximum above the chain", 5, 10, [](CraftedStack&) {}, PCs({0x6000, 0x7000})},
      {"skip everything", 7, 0, [](CraftedStack&) {}, {}},
      {"skip count that is negative as a signed number", 0xFFFFFFFFu, 2, [](CraftedStack&) {},
       PCs({0x1000, 0x2000})},
      {"downward link", 0, 0, [](CraftedStack& s) { s.Link(3, s.Frame(1)); },
       PCs({0x1000, 0x2000, 0x3000})},
      {"link to itself", 0, 0, [](CraftedStack& s) { s.Link(3, s.Frame(3)); },
       PCs({0x1000, 0x2000, 0x3000})},
      {"link beyond the stack end", 0, 0,
       [](CraftedStack& s) { s.end = reinterpret_cast<void*>(s.Frame(4) + 3); },
       PCs({0x1000, 0x2000, 0x3000, 0x4000})},
      {"unaligned link", 0, 0, [](CraftedStack& s) { s.Link(2, s.Frame(3) + 2); },
       PCs({0x1000, 0x2000})},
  };
  for (Case& c : cases) {
    CraftedStack stack;
    c.craft(stack);
    std::vector<Reported> frames;
    bool any = quenda::FramePointerStackWalk(Collect, c.skip, c.max, &frames,
                                             reinterpret_cast<void**>(stack.Frame(0)), stack.end);
    EXPECT_EQ(PCsOf(frames), c.expected) << c.name;
    EXPECT_EQ(any, !c.expected.empty()) << c.name;
    // Numbers count from 1; sp is two words above the frame base, the
    // frame base being where the pc's word sits minus one.
    for (size_t i = 0; i < frames.size(); i++) {
      EXPECT_EQ(frames[i].number, i + 1) << c.name;
      uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i].pc);
      EXPECT_EQ(frames[i].sp, &stack.words[2 * (pc / 0x1000 - 1) + 2]) << c.name;
    }
  }
}

TEST(FramePointerStackWalk, NullStartReportsNothing) {
  std::vector<Reported> frames;
  int stackEnd;
  EXPECT_FALSE(quenda::FramePointerStackWalk(Collect, 0, 0, &frames, nullptr, &stackEnd));
  EXPECT_TRUE(frames.empty());
}

namespace {

struct Walk {
  uint32_t skip, max;
  std::vector<Reported> frames;
  bool any = false;
  // returnAddresses[k]: where Descend(k) returns to.
  void* returnAddresses[8] = {};
};

// A known chain of frames: Descend(depth) calls Descend(depth - 1) down to
// Descend(0), which walks the stack. Each level records its own return
// address, which the walk must report in order after Descend(0)'s frame.
__attribute__((noinline)) void Descend(int depth, Walk& walk) {
  if (depth == 0) {
    walk.any = QndStackWalk(Collect, walk.skip, walk.max, &walk.frames, 0, nullptr);
  } else {
    Descend(depth - 1, walk);
  }
  walk.returnAddresses[depth] = __builtin_return_address(0);
  __asm__ volatile("" ::: "memory");  // keeps the calls out of tail position
}

}  // namespace

TEST(QndStackWalk, WalksTheCallersOwnStack) {
  constexpr int kDepth = 5;
  struct Case {
    uint32_t skip, max;
    size_t first;  // index into the expected chain of the first frame reported
    size_t count;  // 0: at least the rest of the known chain
  } cases[] = {{0, 0, 0, 0}, {2, 3, 2, 3}, {1, 1, 1, 1}};
  for (const Case& c : cases) {
    Walk walk;
    walk.skip = c.skip;
    walk.max = c.max;
    Descend(kDepth, walk);
    // The chain: Descend(0) right after its call of QndStackWalk, then the
    // return addresses of Descend(0) .. Descend(kDepth).
    ASSERT_FALSE(walk.frames.empty()) << c.skip;
    EXPECT_TRUE(walk.any);
    std::vector<void*> chain;
    chain.push_back(nullptr);  // checked by range below
    for (int k = 0; k <= kDepth; k++) chain.push_back(walk.returnAddresses[k]);

    size_t count = c.count != 0 ? c.count : chain.size() - c.first;
    if (c.count != 0) {
      EXPECT_EQ(walk.frames.size(), c.count) << c.skip;
    } else {
      EXPECT_GE(walk.frames.size(), count) << c.skip;
    }
    ASSERT_GE(walk.frames.size(), count);
    for (size_t i = 0; i < count; i++) {
      EXPECT_EQ(walk.frames[i].number, i + 1);
      size_t at = c.first + i;
      if (at == 0) {
        uintptr_t offset = uintptr_t(walk.frames[i].pc) - uintptr_t(&Descend);
        EXPECT_GT(offset, 0u);
        EXPECT_LT(offset, 256u);
      } else {
        EXPECT_EQ(walk.frames[i].pc, chain[at]) << "skip " << c.skip << " frame " << i + 1;
      }
      // Each frame's sp lies above the one of the frame it called.
      if (i > 0) {
        EXPECT_GT(walk.frames[i].sp, walk.frames[i - 1].sp);
      }
    }
  }
}

TEST(QndStackWalk, SkippingMoreFramesThanTheStackHoldsReportsNothing) {
  Walk walk;
  walk.skip = 100000;
  walk.max = 0;
  Descend(1, walk);
  EXPECT_FALSE(walk.any);
  EXPECT_TRUE(walk.frames.empty());
}
