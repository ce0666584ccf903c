// The forwarding functions: an empty slot gives the fixed fallback without
// calling anything; a filled one calls through with the arguments unchanged.
#include <gtest/gtest.h>

#include "engine_loading/FrozenFunctions.h"

namespace quenda {
namespace {

int sExitNotices = 0;
void CountExit() { sExitNotices++; }
// Makes each argument visible to the test: the data pointer and length go into the container, and
// the flags come back as the result.
Result EchoFlags(StringContainer* container, const char* data, uint32_t length, uint32_t flags) {
  container->words[0] = uint32_t(reinterpret_cast<uintptr_t>(data));
  container->words[1] = length;
  return flags;
}

TEST(FrozenFunctions, EmptySlotsFallBackFilledSlotsCallThrough) {
  // The table is shared by the whole process, so the test starts from an empty one and empties it
  // again at the end.
  gFrozenFunctions = FrozenFunctions();
  StringContainer container;
  // A recognisable non-null value, to show that the fallback leaves the out parameter alone.
  EngineFile* file = reinterpret_cast<EngineFile*>(0x1234);
  EXPECT_EQ(EngineAlloc(16), nullptr);
  EXPECT_EQ(InitNarrowStringContainer(&container, "x", 1, 2), RESULT_NOT_INITIALIZED);
  EXPECT_EQ(InitWideStringContainer(&container, u"x", 1, 2), RESULT_NOT_INITIALIZED);
  EXPECT_EQ(NewFileFromNativePath(&container, true, &file), RESULT_NOT_INITIALIZED);
  EXPECT_EQ(file, reinterpret_cast<EngineFile*>(0x1234));
  EXPECT_EQ(container.words[0], 0u);
  // These four return nothing to compare; the check is that an empty slot is not called through.
  NotifyLauncherExit();
  NotifyEngineLoaded();
  EngineFree(nullptr);
  FinishNarrowStringContainer(&container);

  gFrozenFunctions.slot[kSlotNotifyLauncherExit] = reinterpret_cast<void*>(&CountExit);
  gFrozenFunctions.slot[kSlotInitNarrowStringContainer] = reinterpret_cast<void*>(&EchoFlags);
  const char* text = "path";
  EXPECT_EQ(InitNarrowStringContainer(&container, text, kLengthUpToTerminator, 0x77), 0x77u);
  // Both sides keep the low 32 bits of the pointer, so the comparison also holds where pointers
  // are wider.
  EXPECT_EQ(container.words[0], uint32_t(reinterpret_cast<uintptr_t>(text)));
  EXPECT_EQ(container.words[1], kLengthUpToTerminator);
  NotifyLauncherExit();
  // Exactly one: the earlier call, made while the slot was empty, did not count.
  EXPECT_EQ(sExitNotices, 1);
  // Filling the narrow slot must not affect the wide one, which is still empty.
  EXPECT_EQ(InitWideStringContainer(&container, u"x", 1, 2), RESULT_NOT_INITIALIZED);
  gFrozenFunctions = FrozenFunctions();
}

}  // namespace
}  // namespace quenda
