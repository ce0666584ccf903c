// A module with one exported function whose address the tests describe.
extern "C" __attribute__((visibility("default"), noinline)) int QndTestModuleFunction(int a) {
  return a * 3 + 1;
}
