// Application description files: a small INI format (README.md) read into
// an engine-owned application data record.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <map>

#include "engine_standin/Standin.h"

namespace standin {
namespace {

// Carriage returns count as blanks, so files with CRLF line ends read the same. The newline is not
// in the set because the caller has already cut it off.
std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Reads "[App]" keys of `path` into `keys`. On a malformed file prints
// "standin: PATH:LINE: PROBLEM" and returns false.
bool ReadAppSection(const std::string& path, std::map<std::string, std::string>& keys) {
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) {
    fprintf(stderr, "standin: %s: cannot be opened\n", path.c_str());
    return false;
  }
  std::string section;
  bool wellFormed = true;
  char* buffer = nullptr;
  size_t capacity = 0;
  // getline allocates the buffer and grows it as needed, reusing it for each line, so it is freed
  // once after the loop. Skipped blank and comment lines still advance `number`, which keeps the
  // reported line right.
  for (int number = 1; wellFormed && getline(&buffer, &capacity, file) >= 0; number++) {
    std::string text = Trimmed(std::string(buffer, strcspn(buffer, "\n")));
    const char* problem = nullptr;
    size_t equals = text.find('=');
    if (text.empty() || text[0] == ';' || text[0] == '#') {
      continue;
    } else if (text[0] == '[') {
      // At least three characters are needed, so "[]" is malformed; "[App]" has five and yields
      // "App".
      if (text.size() < 3 || text.back() != ']') problem = "malformed section header";
      else section = text.substr(1, text.size() - 2);
    } else if (equals == std::string::npos || equals == 0) {
      problem = "expected KEY=VALUE";
    } else if (section.empty()) {
      problem = "key outside a section";
    } else if (section == "App") {
      // The split is at the first equals sign, so "Name = a=b" gives the key "Name" and the value
      // "a=b". A repeated key keeps its last value. Keys of other sections are checked for form
      // but dropped.
      keys[Trimmed(text.substr(0, equals))] = Trimmed(text.substr(equals + 1));
    }
    if (problem != nullptr) {
      fprintf(stderr, "standin: %s:%d: %s\n", path.c_str(), number, problem);
      wellFormed = false;
    }
  }
  // getline ends the loop in the same way at the end of the file and on a read error; ferror tells
  // the two apart.
  if (wellFormed && ferror(file)) {
    fprintf(stderr, "standin: %s: cannot be read\n", path.c_str());
    wellFormed = false;
  }
  free(buffer);
  fclose(file);
  if (!wellFormed) return false;
  // Presence is what counts: "Name=" with an empty value passes.
  for (const char* required : {"Name", "Version"}) {
    if (keys.count(required) == 0) {
      fprintf(stderr, "standin: %s: [App] has no %s\n", path.c_str(), required);
      return false;
    }
  }
  return true;
}

// Returns a heap copy that the record owns, since the map dies with TOV_CreateAppData. A key that
// is absent, with no fallback, gives null.
const char* Duplicate(const std::map<std::string, std::string>& keys, const char* key,
                      const char* fallback = nullptr) {
  auto found = keys.find(key);
  if (found != keys.end()) return strdup(found->second.c_str());
  return fallback ? strdup(fallback) : nullptr;
}

}  // namespace
}  // namespace standin

using namespace standin;

extern "C" Result TOV_CreateAppData(EngineFile* applicationFile, quenda::AppData** out) {
  std::string path = PathOf(applicationFile);
  Log("CreateAppData %s", path.c_str());
  std::map<std::string, std::string> keys;
  // The hook is asked first, so a forced failure never opens the file. On every failure `out`
  // stays unwritten.
  if (HookFails("CreateAppData") || !ReadAppSection(path, keys)) return quenda::RESULT_FAILURE;

  // Zeroed memory leaves the fields not set below null, such as `auxText1` and `engineDirectory`,
  // and TOV_FreeAppData depends on that.
  auto* data = static_cast<quenda::AppData*>(calloc(1, sizeof(quenda::AppData)));
  if (data == nullptr) return quenda::RESULT_OUT_OF_MEMORY;
  data->size = sizeof *data;
  data->vendorName = Duplicate(keys, "Vendor");
  data->productName = Duplicate(keys, "Name");
  // A second copy of the name, not the same pointer, because each field is freed separately.
  data->aliasName = Duplicate(keys, "Name");
  data->productVersion = Duplicate(keys, "Version");
  data->buildStamp = Duplicate(keys, "BuildID");
  data->applicationId = Duplicate(keys, "ID");
  data->extraVersion1 = Duplicate(keys, "Version");
  data->extraVersion2 = Duplicate(keys, "Version");
  // Even the empty string is a heap copy, since a literal could not be passed to free.
  data->auxText2 = strdup("");
  data->relativePath = Duplicate(keys, "Profile");
  // The application's directory is the one holding its description file.
  applicationFile->GetParentDirectory(&data->appDirectory);
  *out = data;
  return quenda::RESULT_OK;
}

// Frees the record with everything it holds, the engine directory stored by
// the launcher included: the record took over that reference.
extern "C" void TOV_FreeAppData(quenda::AppData* data) {
  Log("FreeAppData");
  if (data == nullptr) return;
  // Each string must come from malloc or strdup and belong to one field alone, including any
  // stored after creation; null fields are fine because free ignores them.
  for (const char* text : {data->vendorName, data->productName, data->aliasName, data->productVersion,
                           data->buildStamp, data->applicationId, data->auxText1, data->extraVersion1,
                           data->extraVersion2, data->auxText2, data->relativePath, data->auxText3}) {
    free(const_cast<char*>(text));
  }
  if (data->appDirectory != nullptr) data->appDirectory->Release();
  if (data->engineDirectory != nullptr) data->engineDirectory->Release();
  free(data);
}
