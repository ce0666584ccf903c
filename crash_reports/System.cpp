// The crash report's "[system]" section: the kernel and machine (uname),
// the processor (CPUID's vendor and brand, and the instruction-set flags the
// executable detected at start-up), the page size, the C library's version
// and the memory total and free (sysinfo). System calls and reads of static
// data only.
#include <cpuid.h>
#include <gnu/libc-version.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "crash_reports/Report.h"
#include "services/CpuFlags.h"

namespace quenda::crash_reports {
namespace {

// Writes the "cpu" and "cpu flags" lines. Without CPUID it returns early, so the flags line is
// then left out too.
void WriteProcessor(ReportText& out) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  out.Key("cpu");
  if (__get_cpuid(0, &a, &b, &c, &d) == 0) {
    out.Text("(no CPUID)").EndLine();
    return;
  }
  // Leaf 0 spells the vendor in EBX, EDX, ECX order with no terminating NUL, hence the b, d, c
  // order and the explicit length of 12.
  const unsigned vendor[3] = {b, d, c};
  out.Text(reinterpret_cast<const char*>(vendor), 12);
  unsigned top = __get_cpuid_max(0x80000000u, nullptr);
  if (top >= 0x80000004u) {
    unsigned brand[12];
    for (unsigned i = 0; i < 3; i++) {
      __get_cpuid(0x80000002u + i, &brand[4 * i], &brand[4 * i + 1], &brand[4 * i + 2],
                  &brand[4 * i + 3]);
    }
    // The brand can be padded with leading spaces and can fill all 48 bytes without a NUL, so both
    // loops also stop at 48.
    const char* text = reinterpret_cast<const char*>(brand);
    size_t start = 0;
    while (start < 48 && text[start] == ' ') start++;
    size_t length = 0;
    while (start + length < 48 && text[start + length] != '\0') length++;
    out.Text(", ").Text(text + start, length);
  }
  if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
    // The extended model test uses the family after its own extension. For a = 0x906EA the family
    // is 6, the model 0xE + (9 << 4) = 158 and the stepping 10.
    unsigned family = (a >> 8) & 0xf, model = (a >> 4) & 0xf;
    if (family == 0xf) family += (a >> 20) & 0xff;
    if (family >= 6) model += ((a >> 16) & 0xf) << 4;
    out.Text(", family ").Decimal(family).Text(" model ").Decimal(model).Text(" stepping ")
        .Decimal(a & 0xf);
  }
  out.EndLine();
  using namespace quenda::sse_private;
  const struct {
    bool on;
    const char* name;
  } kFlags[] = {{sse3_enabled, "sse3"},     {ssse3_enabled, "ssse3"},   {sse4a_enabled, "sse4a"},
                {sse4_1_enabled, "sse4.1"}, {sse4_2_enabled, "sse4.2"}, {avx_enabled, "avx"},
                {avx2_enabled, "avx2"}};
  // "sse2" is written unconditionally; the others follow the flags set at start-up, not the CPUID
  // results above.
  out.Key("cpu flags").Text("sse2");
  for (const auto& flag : kFlags) {
    if (flag.on) out.Char(' ').Text(flag.name);
  }
  out.EndLine();
}

}  // namespace

void WriteSystem(ReportText& out) {
  out.Text("[system]\n");
  struct utsname names;
  if (uname(&names) == 0) {
    out.Key("kernel").Text(names.sysname).Char(' ').Text(names.release).Char(' ')
        .Text(names.version).EndLine();
    out.Key("machine").Text(names.machine).EndLine();
  }
  WriteProcessor(out);
  out.Key("page size").Decimal(uint64_t(getpagesize())).EndLine();
  out.Key("libc").Text("glibc ").Text(gnu_get_libc_version()).EndLine();
  struct sysinfo memory;
  if (sysinfo(&memory) == 0) {
    // Counts are in units of mem_unit bytes. They are widened before multiplying, since 2097152
    // units of 4096 bytes (8192 MiB) would overflow 32 bits.
    uint64_t unit = memory.mem_unit != 0 ? memory.mem_unit : 1;
    out.Key("memory total").Decimal(uint64_t(memory.totalram) * unit / (1024 * 1024))
        .Text(" MiB").EndLine();
    out.Key("memory free").Decimal(uint64_t(memory.freeram) * unit / (1024 * 1024))
        .Text(" MiB").EndLine();
  }
  // The blank line ends the section; the tests' Section() reads up to it.
  out.EndLine();
}

}  // namespace quenda::crash_reports
