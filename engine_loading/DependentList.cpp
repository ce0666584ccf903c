// The list file's rules and the composition of the list and library paths.
#include "engine_loading/DependentList.h"

#include <string.h>

namespace quenda {
namespace {

constexpr char kListFileName[] = "dependentlibs.list";
constexpr char kTestListSuffix[] = ".gtest";

// The length of the directory part of `enginePath` with its slash; 0 when
// there is no slash.
size_t DirectoryPrefixLength(const char* enginePath) {
  const char* slash = strrchr(enginePath, '/');
  return slash ? size_t(slash - enginePath) + 1 : 0;
}

// Whether a line as read from the list names no library: empty as read, or a
// comment.
bool IsSkippedLine(const char* line) { return line[0] == '\0' || line[0] == '#'; }

}  // namespace

bool ComposeListPath(const char* enginePath, bool testList, char (&listPath)[kPathBufferSize]) {
  size_t prefixLength = DirectoryPrefixLength(enginePath);
  int length = snprintf(listPath, sizeof listPath, "%.*s%s%s", int(prefixLength), enginePath,
                        kListFileName, testList ? kTestListSuffix : "");
  return length >= 0 && size_t(length) < sizeof listPath;
}

bool ForEachListedLibrary(FILE* list, const char* enginePath, ListedLibraryVisitor visit,
                          void* context) {
  size_t prefixLength = DirectoryPrefixLength(enginePath);
  char line[kPathBufferSize];
  char libraryPath[kPathBufferSize];
  while (fgets(line, sizeof line, list) != nullptr) {
    if (IsSkippedLine(line)) continue;
    size_t lineLength = strlen(line);
    if (line[lineLength - 1] == '\n') line[--lineLength] = '\0';
    if (prefixLength + lineLength + 1 > sizeof libraryPath) return false;
    memcpy(libraryPath, enginePath, prefixLength);
    memcpy(libraryPath + prefixLength, line, lineLength + 1);
    if (!visit(libraryPath, context)) return false;
  }
  return true;
}

}  // namespace quenda
