// The application data record: the built-in record, its owning copy over
// records of every size, and what destroying a copy gives back.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "engine_loading/FrozenFunctions.h"
#include "launcher/AppData.h"

namespace quenda {
namespace {

// The engine's allocator as the copy sees it, counting what is outstanding.
int sOutstanding = 0;
// While set, CountingAlloc returns null before it counts, so a failed request leaves sOutstanding
// unchanged.
bool sAllocationFails = false;
void* CountingAlloc(uint32_t size) {
  if (sAllocationFails) return nullptr;
  sOutstanding++;
  return malloc(size);
}
void CountingFree(void* memory) {
  // A null pointer was never counted by CountingAlloc, so releasing an unfilled field must not
  // lower the balance.
  if (memory != nullptr) sOutstanding--;
  free(memory);
}

// Release only counts and never deletes, so instances can live on the stack and their count can
// still be read at zero. The initial reference stands for the test's own.
class CountedFile final : public EngineFile {
 public:
  uint32_t references = 1;
  Result EngineOperation0(const void*, void**) override { return RESULT_FAILURE; }
  uint32_t AddRef() override { return ++references; }
  uint32_t Release() override { return --references; }
  Result AppendComponent(const StringContainer*) override { return RESULT_FAILURE; }
  Result EngineOperation4() override { return RESULT_FAILURE; }
  Result CloneFile(EngineFile**) override { return RESULT_FAILURE; }
  Result EngineOperation6() override { return RESULT_FAILURE; }
  Result GetParentDirectory(EngineFile**) override { return RESULT_FAILURE; }
};

class AppDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table holds untyped pointers, so the compiler no longer checks these signatures; they
    // must match what the callers of the slots expect.
    gFrozenFunctions.slot[kSlotEngineAlloc] = reinterpret_cast<void*>(&CountingAlloc);
    gFrozenFunctions.slot[kSlotEngineFree] = reinterpret_cast<void*>(&CountingFree);
    sOutstanding = 0;
    sAllocationFails = false;
  }
  // The table outlives each test, so it is reset to keep the counting functions out of later ones.
  void TearDown() override { gFrozenFunctions = FrozenFunctions(); }
};

TEST_F(AppDataTest, BuiltInRecordHoldsTheBuildSettings) {
  const AppData& data = kBuiltInAppData;
  EXPECT_EQ(data.size, 64u);
  EXPECT_EQ(data.flags, 2u);
  EXPECT_STREQ(data.aliasName, data.productName);
  EXPECT_STREQ(data.extraVersion1, data.productVersion);
  EXPECT_STREQ(data.extraVersion2, data.productVersion);
  ASSERT_EQ(strlen(data.buildStamp), 14u);
  EXPECT_EQ(strspn(data.buildStamp, "0123456789"), 14u);
  // An assertion rather than an expectation: a shorter text must end the test before index 37, the
  // last of 38 characters, is read.
  ASSERT_EQ(strlen(data.applicationId), 38u);
  EXPECT_EQ(data.applicationId[0], '{');
  EXPECT_EQ(data.applicationId[37], '}');
  std::string relative = std::string(data.vendorName) + "/" + data.productName;
  for (char& c : relative) c = char(tolower(c));
  EXPECT_STREQ(data.relativePath, relative.c_str());
  EXPECT_EQ(data.appDirectory, nullptr);
  EXPECT_EQ(data.engineDirectory, nullptr);
}

TEST_F(AppDataTest, CopyOwnsDistinctStringsAndGivesEverythingBack) {
  CountedFile appDirectory, engineDirectory;
  AppData source = kBuiltInAppData;
  source.appDirectory = &appDirectory;
  source.engineDirectory = &engineDirectory;
  {
    OwnedAppData copy(source);
    const AppData& data = copy.get();
    const char* const AppData::*strings[] = {
        &AppData::vendorName,    &AppData::productName,   &AppData::aliasName, &AppData::productVersion,
        &AppData::buildStamp,    &AppData::applicationId, &AppData::extraVersion1,
        &AppData::extraVersion2, &AppData::auxText2,      &AppData::relativePath};
    // EXPECT_NE compares the addresses and EXPECT_STREQ the characters, so together they prove a
    // duplicate rather than a shared pointer.
    for (auto field : strings) {
      EXPECT_NE(data.*field, source.*field);
      EXPECT_STREQ(data.*field, source.*field);
    }
    EXPECT_EQ(data.auxText1, nullptr);
    EXPECT_EQ(data.auxText3, nullptr);
    EXPECT_EQ(data.flags, 2u);
    // One allocation for each of the ten strings listed above; the two null texts cost none.
    EXPECT_EQ(sOutstanding, 10);
    EXPECT_EQ(appDirectory.references, 2u);
    EXPECT_EQ(engineDirectory.references, 2u);
  }
  EXPECT_EQ(sOutstanding, 0);
  EXPECT_EQ(appDirectory.references, 1u);
  EXPECT_EQ(engineDirectory.references, 1u);
}

TEST_F(AppDataTest, CopyTakesOnlyTheWordsTheSizeCovers) {
  struct {
    uint32_t size;
    // Index of the last 32-bit word expected in the copy. Size 40 gives words 0 to 9; size 44
    // already brings words 10 to 12 together, engineDirectory among them; from there each further
    // word needs its own four bytes, so 56 ends at word 13 and 64 at word 15.
    int lastWordCopied;
  } const cases[] = {{40, 9}, {44, 12}, {56, 13}, {60, 14}, {64, 15}};
  CountedFile engineDirectory;
  for (const auto& test : cases) {
    AppData source = kBuiltInAppData;
    source.size = test.size;
    // These two are null in the built-in record. Filling them means a zero word in the copy can
    // only be one that was not copied.
    source.auxText1 = "aux1";
    source.auxText3 = "aux3";
    source.engineDirectory = &engineDirectory;
    {
      OwnedAppData copy(source);
      // Viewing the record as sixteen words relies on every field, pointers included, being four
      // bytes wide: 16 * 4 = 64.
      const uint32_t* words = reinterpret_cast<const uint32_t*>(&copy.get());
      for (int word = 0; word < 16; word++) {
        if (word == 1) continue;  // appDirectory: null in the source
        EXPECT_EQ(words[word] != 0, word <= test.lastWordCopied) << "size " << test.size << " word " << word;
      }
      EXPECT_EQ(engineDirectory.references, test.size > 40 ? 2u : 1u);
    }
    EXPECT_EQ(engineDirectory.references, 1u);
    EXPECT_EQ(sOutstanding, 0);
  }
}

TEST_F(AppDataTest, AdoptedEngineDirectoryAndNewAppDirectoryAreReleasedOnce) {
  CountedFile first, second, engineDirectory;
  {
    OwnedAppData copy(kBuiltInAppData);
    copy.SetAppDirectory(&first);
    copy.SetAppDirectory(&second);
    // The first file went from 1 to 2 when set and back to 1 when replaced.
    EXPECT_EQ(first.references, 1u);
    EXPECT_EQ(second.references, 2u);
    copy.AdoptEngineDirectory(&engineDirectory);
    EXPECT_EQ(engineDirectory.references, 1u);
  }
  EXPECT_EQ(second.references, 1u);
  // Adoption added nothing, so the destructor's single release takes the count from 1 to 0.
  EXPECT_EQ(engineDirectory.references, 0u);
}

// The constructor reports no error: plain values are still copied, and a string that could not be
// duplicated reads as null. The copy is also destroyed in that state here.
TEST_F(AppDataTest, FailedAllocationsLeaveFieldsNull) {
  sAllocationFails = true;
  OwnedAppData copy(kBuiltInAppData);
  EXPECT_EQ(copy.get().size, 64u);
  EXPECT_EQ(copy.get().productName, nullptr);
  EXPECT_EQ(copy.get().auxText2, nullptr);
}

}  // namespace
}  // namespace quenda
