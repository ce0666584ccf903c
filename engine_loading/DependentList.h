// Reading "dependentlibs.list": where the list lies beside the engine, which
// of its lines name libraries, and the path each named library is loaded
// from. Kept apart from the loading itself so that it can be driven with any
// list contents and engine path.
#pragma once

#include <stdio.h>

#include "engine_loading/EngineInterface.h"

namespace quenda {

// The list beside `enginePath`: its directory part, a slash and
// "dependentlibs.list" (with ".gtest" appended for `testList`); without a
// slash in `enginePath`, the bare file name. False when that does not fit in
// `listPath` with its terminator.
bool ComposeListPath(const char* enginePath, bool testList, char (&listPath)[kPathBufferSize]);

// Called with each library path in list order; returning false stops the
// reading.
using ListedLibraryVisitor = bool (*)(const char* libraryPath, void* context);

// Reads `list` line by line (a line longer than 4095 characters arrives in
// pieces, each taken as a line), skips lines that are empty as read or begin
// with "#", removes a final line feed, and calls `visit` with the directory
// part of `enginePath`, a slash and the line (the line alone when
// `enginePath` has no slash). True at the end of the list; false when a
// library path does not fit in its 4096-byte buffer or `visit` stopped.
bool ForEachListedLibrary(FILE* list, const char* enginePath, ListedLibraryVisitor visit,
                          void* context);

}  // namespace quenda
