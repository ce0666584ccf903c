// The heap map snapshot read back and drawn as SVG (see HeapMapPicture.h).
//
// Layout: a title and the totals, the legend, then one row per arena chunk:
// its address, then 256 cells of 4 by 12 pixels, one per page. Each run is
// drawn as one block with a pixel of space after it, so that neighbouring
// runs stay apart; a small run's block is the pale tint of its size class
// with the share of its regions in use filled in the full colour from the
// bottom up. Below the chunks, the huge allocations and the cached ranges
// as bars of 32 pixels per MiB.
#include "heap_observers/HeapMapPicture.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <sstream>

namespace quenda {
namespace {

constexpr size_t kPages = 256;
constexpr int kCell = 4;         // pixels per page
constexpr int kRow = 12;         // height of a chunk's row
constexpr int kRowStep = 15;     // from one row to the next
constexpr int kLeft = 96;        // the address column
constexpr int kMiBWidth = 32;    // pixels per MiB of a huge or cached bar
constexpr int kWidth = kLeft + int(kPages) * kCell + 64;  // room for "arena K"
constexpr char kBinDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// The class size of bin b (the allocator's classes: 4 and 8, the multiples
// of 16 up to 512, then 1024 and 2048).
size_t BinSize(unsigned b) {
  if (b < 2) return size_t(4) << b;
  if (b < 34) return (b - 1) * 16;
  return size_t(1024) << (b - 34);
}

// Twelve colours for the size classes a picture shows, given in class order
// (none of them the orange, grey or brown of the page states), so that up to
// twelve classes in one picture never share one; and the pale tint of each
// that stands for a run's free regions.
constexpr uint32_t kClassColours[] = {0x2ca02c, 0x9467bd, 0x17becf, 0xe377c2, 0xbcbd22, 0x1f77b4,
                                      0xd62728, 0x393b79, 0x637939, 0x7b4173, 0xe7ba52, 0x006d6d};
constexpr size_t kClassColourCount = sizeof kClassColours / sizeof kClassColours[0];

// The colour of the class that is the rank-th (from 0) of those shown.
std::string ClassColour(unsigned rank, bool pale) {
  uint32_t rgb = kClassColours[rank % kClassColourCount];
  char text[16];
  unsigned parts[3] = {(rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff};
  if (pale) {
    for (unsigned& c : parts) c = c + (255 - c) * 3 / 5;
  }
  snprintf(text, sizeof text, "#%02x%02x%02x", parts[0], parts[1], parts[2]);
  return text;
}

const char* StateColour(char state) {
  switch (state) {
    case 'H': return "#262626";
    case 'L': return "#6b7b8c";
    case 'D': return "#ff7f0e";
    case 'M': return "#ffffff";
    default: return "#dcdcdc";  // 'F'
  }
}

std::string Bytes(uint64_t bytes) {
  char text[32];
  if (bytes >= (uint64_t(1) << 20)) snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1 << 20));
  else if (bytes >= 1024) snprintf(text, sizeof text, "%.1f KiB", double(bytes) / 1024);
  else snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  return text;
}

std::string Hex(uintptr_t address) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(address));
  return text;
}

class Svg {
 public:
  void Rect(int x, int y, int w, int h, const std::string& fill, const char* extra = "") {
    out_ << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << w << "\" height=\"" << h << "\" fill=\""
         << fill << "\"" << extra << "/>\n";
  }
  void Text(int x, int y, const std::string& text, const char* extra = "") {
    out_ << "<text x=\"" << x << "\" y=\"" << y << "\"" << extra << ">" << text << "</text>\n";
  }
  void Raw(const std::string& text) { out_ << text; }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// A legend entry: a cell-sized swatch and its label; returns the x after it.
int Swatch(Svg& svg, int x, int y, const std::string& colour, const std::string& label) {
  svg.Rect(x, y - 10, 10, 12, colour, " stroke=\"#999\" stroke-width=\"0.5\"");
  svg.Text(x + 14, y, label);
  return x + 14 + int(label.size()) * 7 + 14;
}

// rank[b]: the place of bin b among the classes shown; the arena is named
// after the row when the picture holds more than one.
void DrawChunk(Svg& svg, const HeapMapChunk& c, const unsigned* rank, bool arenas, int y) {
  svg.Text(4, y + kRow - 2, Hex(c.address), " class=\"addr\"");
  if (arenas) svg.Text(kLeft + int(kPages) * kCell + 6, y + kRow - 2, "arena " + std::to_string(c.arena));
  svg.Rect(kLeft - 1, y - 1, int(kPages) * kCell + 1, kRow + 2, "#ffffff", " stroke=\"#c8c8c8\" stroke-width=\"0.5\"");
  for (size_t i = 0; i < kPages;) {
    // One run: from its start to the next start.
    size_t end = i + 1;
    while (end < kPages && c.starts[end] != '|') end++;
    char state = c.states[i];
    const char* digit = strchr(kBinDigits, state);
    int x = kLeft + int(i) * kCell;
    int w = int(end - i) * kCell - 1;
    if (state != 0 && digit != nullptr) {
      unsigned b = rank[digit - kBinDigits];
      svg.Rect(x, y, w, kRow, ClassColour(b, true));
      int tenths = c.fill[i] >= '0' && c.fill[i] <= '9' ? c.fill[i] - '0' + 1 : 10;
      int h = kRow * tenths / 10;
      svg.Rect(x, y + kRow - h, w, h, ClassColour(b, false));
    } else {
      // Free runs keep a state per page: draw each stretch of one state.
      for (size_t j = i; j < end;) {
        size_t k = j + 1;
        while (k < end && c.states[k] == c.states[j]) k++;
        int sx = kLeft + int(j) * kCell;
        int sw = int(k - j) * kCell - (k == end ? 1 : 0);
        svg.Rect(sx, y, sw, kRow, StateColour(c.states[j]),
                 c.states[j] == 'M' ? " stroke=\"#bbb\" stroke-width=\"0.5\"" : "");
        j = k;
      }
    }
    i = end;
  }
}

void DrawRanges(Svg& svg, const std::vector<HeapMapRange>& ranges, const char* title, const char* colour, int* y) {
  if (ranges.empty()) return;
  svg.Text(4, *y + 10, title, " class=\"head\"");
  *y += kRowStep + 2;
  for (const HeapMapRange& r : ranges) {
    svg.Text(4, *y + kRow - 2, Hex(r.address), " class=\"addr\"");
    int w = int(double(r.bytes) / (1 << 20) * kMiBWidth);
    if (w < 2) w = 2;
    if (w > int(kPages) * kCell) w = int(kPages) * kCell;
    svg.Rect(kLeft, *y, w, kRow, colour);
    svg.Text(kLeft + w + 6, *y + kRow - 2, Bytes(r.bytes) + " to " + Hex(r.address + r.bytes));
    *y += kRowStep;
  }
  *y += 6;
}

}  // namespace

bool ParseHeapMap(const std::string& text, HeapMapSnapshot* snapshot) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "heap map 1") return false;
  *snapshot = HeapMapSnapshot();
  bool totals = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "chunk") {
      HeapMapChunk c;
      std::string word;
      words >> std::hex >> c.address >> word >> std::dec >> c.arena >> c.states >> c.starts >> c.fill;
      if (!words || word != "arena" || c.states.size() != kPages || c.starts.size() != kPages ||
          c.fill.size() != kPages || c.starts[0] != '|')
        return false;
      snapshot->chunks.push_back(c);
    } else if (kind == "huge" || kind == "cached") {
      HeapMapRange r;
      words >> std::hex >> r.address >> std::dec >> r.bytes;
      if (!words) return false;
      (kind == "huge" ? snapshot->huge : snapshot->cached).push_back(r);
    } else if (kind == "totals") {
      std::string n1, n2, n3, n4, n5;
      words >> n1 >> snapshot->mapped >> n2 >> snapshot->committed >> n3 >> snapshot->dirty >> n4 >>
          snapshot->allocated >> n5 >> snapshot->arenaAllocated;
      if (!words || n1 != "mapped" || n2 != "committed" || n3 != "dirty" || n4 != "allocated" ||
          n5 != "arena-allocated")
        return false;
      totals = true;
    } else {
      return false;
    }
  }
  return totals;
}

std::string HeapMapSvg(const HeapMapSnapshot& s) {
  Svg svg;
  int y = 24;
  char line[256];
  snprintf(line, sizeof line, "Heap map: %zu arena chunk%s, %zu huge allocation%s, %zu cached range%s",
           s.chunks.size(), s.chunks.size() == 1 ? "" : "s", s.huge.size(), s.huge.size() == 1 ? "" : "s",
           s.cached.size(), s.cached.size() == 1 ? "" : "s");
  svg.Text(4, y, line, " class=\"title\"");
  y += 20;
  double live = s.committed != 0 ? 100.0 * double(s.arenaAllocated) / double(s.committed) : 0;
  snprintf(line, sizeof line,
           "mapped %s · committed in arenas %s · dirty %s · allocated %s · live data fills %.0f %% of the "
           "committed arena pages",
           Bytes(s.mapped).c_str(), Bytes(s.committed).c_str(), Bytes(s.dirty).c_str(), Bytes(s.allocated).c_str(),
           live);
  svg.Text(4, y, line);
  y += 26;

  // Legend: the page states, then every size class present.
  int x = 4;
  x = Swatch(svg, x, y, StateColour('H'), "chunk header");
  x = Swatch(svg, x, y, StateColour('L'), "large run");
  x = Swatch(svg, x, y, StateColour('F'), "free");
  x = Swatch(svg, x, y, StateColour('D'), "free, dirty");
  x = Swatch(svg, x, y, StateColour('M'), "free, given back (madvised)");
  Swatch(svg, x, y, "#a0522d", "huge");
  y += 20;
  std::set<unsigned> present;
  unsigned rank[sizeof kBinDigits - 1] = {};
  for (const HeapMapChunk& c : s.chunks) {
    for (char state : c.states) {
      if (const char* d = strchr(kBinDigits, state); state != 0 && d != nullptr) present.insert(unsigned(d - kBinDigits));
    }
  }
  if (!present.empty()) {
    svg.Text(4, y, "small runs by size class (filled part: regions in use):");
    y += 18;
    x = 4;
    unsigned shown = 0;
    for (unsigned b : present) {
      rank[b] = shown++;
      std::string label = std::to_string(BinSize(b));
      if (x + 28 + int(label.size()) * 7 > kWidth) {
        x = 4;
        y += 18;
      }
      x = Swatch(svg, x, y, ClassColour(rank[b], false), label);
    }
    y += 10;
  }
  y += 12;

  svg.Text(4, y + 10, "Arena chunks, one page a cell, 256 to a row (1 MiB)", " class=\"head\"");
  y += kRowStep + 2;
  bool arenas = false;
  for (const HeapMapChunk& c : s.chunks) arenas |= c.arena != s.chunks[0].arena;
  for (const HeapMapChunk& c : s.chunks) {
    DrawChunk(svg, c, rank, arenas, y);
    y += kRowStep;
  }
  y += 10;
  DrawRanges(svg, s.huge, "Huge allocations (32 pixels a MiB)", "#a0522d", &y);
  DrawRanges(svg, s.cached, "Cached ranges, given back and kept for reuse", "#e6d3c8", &y);

  std::ostringstream doc;
  doc << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << y + 8
      << "\" viewBox=\"0 0 " << kWidth << " " << y + 8 << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<style>.title{font-size:16px;font-weight:bold}.head{font-weight:bold}"
      << ".addr{font-family:monospace;font-size:11px}</style>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
      << svg.str() << "</svg>\n";
  return doc.str();
}

}  // namespace quenda
