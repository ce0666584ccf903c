// Operations per second of blink::Decimal (18 digits) against the decimal
// floating-point library's 64-bit BID functions (16 digits) and its 128-bit
// ones (34 digits): add, multiply, divide, parse and format, on the same
// 18-digit operands in the same run, with the ratios; and, as the floor under
// toString(), the making of a string of the same texts alone.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <bid_conf.h>
#include <bid_functions.h>
}

#include "bench/BenchClock.h"
#include "decimal/Decimal.h"

namespace {

using blink::Decimal;

const int kOperands = 1024;  // a power of two: indices wrap with a mask
const int kRounds = 9;
const double kMinimumNs = 5e7;  // each timing runs at least this long

// Operations per second of one timing of `body(i)` for i = 0, 1, ...,
// repeating the operand set until kMinimumNs have passed.
template <typename F>
double OpsPerSecond(F body) {
  long count = 0;
  const double start = NowNs();
  double elapsed = 0;
  do {
    for (int i = 0; i < kOperands; ++i) body(i);
    count += kOperands;
    elapsed = NowNs() - start;
  } while (elapsed < kMinimumNs);
  return double(count) * 1e9 / elapsed;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Row {
  const char* name;
  double decimal, bid64, bid128;  // medians of the rounds' operations per second
  double vs64, vs128;             // medians of the rounds' ratios, Decimal's speed over the other's
};

// The three are timed in turn, kRounds times; each figure is the median of
// its rounds and each ratio the median of the rounds' ratios, so that a slow
// moment on a shared machine hurts one round of all three alike.
template <typename D, typename B64, typename B128>
Row Measure(const char* name, D decimal, B64 bid64, B128 bid128) {
  std::vector<double> ours, theirs64, theirs128, ratios64, ratios128;
  for (int round = 0; round < kRounds; ++round) {
    ours.push_back(OpsPerSecond(decimal));
    theirs64.push_back(OpsPerSecond(bid64));
    theirs128.push_back(OpsPerSecond(bid128));
    ratios64.push_back(ours.back() / theirs64.back());
    ratios128.push_back(ours.back() / theirs128.back());
  }
  return Row{name,           Median(ours),      Median(theirs64), Median(theirs128),
             Median(ratios64), Median(ratios128)};
}

// Results go here so that no operation is optimised away.
volatile uint64_t gSink;

struct Operands {
  std::vector<std::string> texts;  // 18 significant digits each
  std::vector<Decimal> decimals;
  std::vector<BID_UINT64> bid64;
  std::vector<BID_UINT128> bid128;
};

// Random 18-digit coefficients with the point somewhere among them, so that
// sums need alignment and quotients are inexact.
Operands MakeOperands() {
  std::mt19937_64 random(18);
  std::uniform_int_distribution<uint64_t> coefficient(UINT64_C(100000000000000000),
                                                      UINT64_C(999999999999999999));
  std::uniform_int_distribution<int> exponent(-17, 0);
  Operands operands;
  _IDEC_flags flags = 0;
  for (int i = 0; i < kOperands; ++i) {
    char text[48];
    snprintf(text, sizeof text, "%s%llue%d", i % 3 == 0 ? "-" : "",
             static_cast<unsigned long long>(coefficient(random)), exponent(random));
    operands.texts.push_back(text);
    operands.decimals.push_back(Decimal::fromString(text));
    operands.bid64.push_back(bid64_from_string(text, BID_ROUNDING_TO_NEAREST, &flags));
    operands.bid128.push_back(bid128_from_string(text, BID_ROUNDING_TO_NEAREST, &flags));
  }
  return operands;
}

}  // namespace

int main() {
  const Operands ops = MakeOperands();
  const int mask = kOperands - 1;
  _IDEC_flags flags = 0;
  const _IDEC_round rounding = BID_ROUNDING_TO_NEAREST;
  std::vector<Row> rows;

  rows.push_back(Measure("add",
                         [&](int i) {
                           gSink = (ops.decimals[i] + ops.decimals[(i + 1) & mask]).value().coefficient;
                         },
                         [&](int i) {
                           gSink = bid64_add(ops.bid64[i], ops.bid64[(i + 1) & mask], rounding, &flags);
                         },
                         [&](int i) {
                           gSink = bid128_add(ops.bid128[i], ops.bid128[(i + 1) & mask], rounding, &flags).w[0];
                         }));
  rows.push_back(Measure("multiply",
                         [&](int i) {
                           gSink = (ops.decimals[i] * ops.decimals[(i + 1) & mask]).value().coefficient;
                         },
                         [&](int i) {
                           gSink = bid64_mul(ops.bid64[i], ops.bid64[(i + 1) & mask], rounding, &flags);
                         },
                         [&](int i) {
                           gSink = bid128_mul(ops.bid128[i], ops.bid128[(i + 1) & mask], rounding, &flags).w[0];
                         }));
  rows.push_back(Measure("divide",
                         [&](int i) {
                           gSink = (ops.decimals[i] / ops.decimals[(i + 1) & mask]).value().coefficient;
                         },
                         [&](int i) {
                           gSink = bid64_div(ops.bid64[i], ops.bid64[(i + 1) & mask], rounding, &flags);
                         },
                         [&](int i) {
                           gSink = bid128_div(ops.bid128[i], ops.bid128[(i + 1) & mask], rounding, &flags).w[0];
                         }));
  rows.push_back(Measure("fromString",
                         [&](int i) {
                           gSink = Decimal::fromString(ops.texts[i]).value().coefficient;
                         },
                         [&](int i) {
                           gSink = bid64_from_string(const_cast<char*>(ops.texts[i].c_str()), rounding, &flags);
                         },
                         [&](int i) {
                           gSink = bid128_from_string(const_cast<char*>(ops.texts[i].c_str()), rounding, &flags).w[0];
                         }));
  // The buffer form writes into the caller's memory, as the other
  // library's functions do; toString() also makes a string on the heap.
  const auto bid64ToString = [&](int i) {
    char text[64];
    bid64_to_string(text, ops.bid64[i], &flags);
    gSink = uint8_t(text[1]);
  };
  const auto bid128ToString = [&](int i) {
    char text[64];
    bid128_to_string(text, ops.bid128[i], &flags);
    gSink = uint8_t(text[1]);
  };
  rows.push_back(Measure("toString(buffer)",
                         [&](int i) {
                           char text[64];
                           ops.decimals[i].toString(text, sizeof text);
                           gSink = uint8_t(text[1]);
                         },
                         bid64ToString, bid128ToString));
  rows.push_back(Measure("toString()",
                         [&](int i) { gSink = ops.decimals[i].toString().size(); },
                         bid64ToString, bid128ToString));
  // Not an operation of Decimal: a string of each of its texts, made from
  // the characters alone (allocation, copy, release), which toString() must
  // do whatever its conversion costs.
  std::vector<std::string> texts;
  for (const Decimal& d : ops.decimals) texts.push_back(d.toString());
  const Row stringAlone = Measure("string alone",
                                  [&](int i) { gSink = std::string(texts[i].data(), texts[i].size()).size(); },
                                  bid64ToString, bid128ToString);

  printf("Operations per second on 18-digit operands (medians of %d alternating rounds):\n\n",
         kRounds);
  printf("%-16s %14s %14s %14s %12s %12s\n", "operation", "Decimal", "BID64", "BID128",
         "vs BID64", "vs BID128");
  bool fasterThan128 = true;
  bool within64 = true;
  const auto print = [](const Row& r) {
    printf("%-16s %14.0f %14.0f %14.0f %11.2fx %11.2fx\n", r.name, r.decimal, r.bid64, r.bid128,
           r.vs64, r.vs128);
  };
  for (const Row& r : rows) {
    print(r);
    fasterThan128 = fasterThan128 && r.vs128 >= 1.0;
    within64 = within64 && r.vs64 >= 1.0 / 1.5;
  }
  print(stringAlone);
  printf("\nRatios are Decimal's speed over the other's (above 1: Decimal is faster), the\n"
         "medians of the rounds' ratios. \"string alone\" makes a std::string of each of\n"
         "Decimal's texts from its characters: no toString() can be faster than that.\n");
  printf("At least as fast as BID128 on every operation: %s\n", fasterThan128 ? "yes" : "no");
  printf("Within 1.5x of BID64 on every operation: %s\n", within64 ? "yes" : "no");
  return 0;
}
