// The executable's dynamic symbol table holds every name of the export list
// and nothing of the project's beyond it.
#include <cxxabi.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// The names of the dynamic list: plain names outside, quoted demangled names
// inside extern "C++" blocks. Wildcards are not used, so every entry is a
// name the executable must define.
std::set<std::string> ReadExportList(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  // Drop comments.
  for (size_t at; (at = s.find("/*")) != std::string::npos;) {
    size_t end = s.find("*/", at);
    s.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
  }
  std::set<std::string> names;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      size_t end = s.find('"', i + 1);
      names.insert(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t end = i;
      while (end < s.size() && (isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) end++;
      std::string word = s.substr(i, end - i);
      if (word != "extern") names.insert(word);
      i = end;
    } else {
      i++;
    }
  }
  names.erase("C");  // the "C++" of extern "C++" is quoted; nothing else is
  names.erase("C++");
  return names;
}

std::string Demangle(const std::string& name) {
  if (name.compare(0, 2, "_Z") != 0) return name;
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  free(out);
  return result;
}

// Defined dynamic symbols of the executable, demangled; copy-relocated
// variables of other libraries carry a version suffix and are left out.
std::set<std::string> DefinedDynamicSymbols(const char* executable) {
  std::string command = std::string("nm -D --defined-only --format=posix '") + executable + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::set<std::string> names;
  if (pipe == nullptr) return names;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string name(line);
    name = name.substr(0, name.find(' '));
    if (name.find('@') != std::string::npos) continue;
    names.insert(Demangle(name));
  }
  pclose(pipe);
  return names;
}

// Names the linker and the C run-time put into every executable.
const std::set<std::string> kRuntimeNames = {
    "_IO_stdin_used", "_fp_hw", "__bss_start", "_edata", "_end", "_init", "_fini",
    "__data_start", "data_start", "__dso_handle",
};

}  // namespace

TEST(ExportList, EveryListedNameIsDefinedAndNothingElseLeaks) {
  std::set<std::string> listed = ReadExportList(QUENDA_EXPORT_LIST);
  std::set<std::string> defined = DefinedDynamicSymbols(QUENDA_EXECUTABLE);
  ASSERT_FALSE(listed.empty());
  ASSERT_FALSE(defined.empty());
  for (const std::string& name : listed) {
    EXPECT_TRUE(defined.count(name)) << "listed but not exported: " << name;
  }
  for (const std::string& name : defined) {
    EXPECT_TRUE(listed.count(name) || kRuntimeNames.count(name)) << "exported but not listed: " << name;
  }
}
