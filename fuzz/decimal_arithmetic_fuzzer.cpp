// blink::Decimal arithmetic on arbitrary pairs of valid records: every
// result keeps the record invariants, and the laws that hold for records
// exactly, truncation included, hold: + and * commute, a - b is a + (-b),
// the compound forms equal the plain ones, comparison is a consistent
// order, and floor(a) <= a <= ceil(a).
#include "fuzz/DecimalRecords.h"

using namespace decimal_fuzz;

namespace {

void CheckComparisons(const Decimal& a, const Decimal& b) {
  if (IsNaN(a) || IsNaN(b)) {
    FUZZ_CHECK(!(a == b) && a != b && !(a < b) && !(a <= b) && !(a > b) && !(a >= b));
    return;
  }
  FUZZ_CHECK(int(a < b) + int(a == b) + int(a > b) == 1);
  FUZZ_CHECK((a < b) == (b > a) && (a == b) == (b == a) && (a != b) == !(a == b));
  FUZZ_CHECK((a <= b) == (a < b || a == b) && (a >= b) == (a > b || a == b));
}

void CheckUnary(const Decimal& a) {
  const Decimal results[] = {-a, a.abs(), a.ceil(), a.floor(), a.round()};
  for (const Decimal& result : results) FUZZ_CHECK(KeepsInvariants(result));
  FUZZ_CHECK(SameRecord(-(-a), a));
  FUZZ_CHECK(a.abs().value().sign == Decimal::Positive);
  if (IsFinite(a)) FUZZ_CHECK(a.floor() <= a && a <= a.ceil());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const Decimal a = ValidRecord(provider);
  const Decimal b = ValidRecord(provider);

  const Decimal sum = a + b, difference = a - b, product = a * b, quotient = a / b;
  const Decimal results[] = {sum, difference, product, quotient, a.remainder(b), a.compareTo(b)};
  for (const Decimal& result : results) FUZZ_CHECK(KeepsInvariants(result));

  if (!IsNaN(a) && !IsNaN(b)) {  // a NaN operand is itself the result, sign and all
    FUZZ_CHECK(SameRecord(sum, b + a));
    FUZZ_CHECK(SameRecord(product, b * a));
    FUZZ_CHECK(SameRecord(difference, a + -b));
  }
  Decimal compound = a;
  FUZZ_CHECK(SameRecord(compound += b, sum));
  compound = a;
  FUZZ_CHECK(SameRecord(compound -= b, difference));
  compound = a;
  FUZZ_CHECK(SameRecord(compound *= b, product));
  compound = a;
  FUZZ_CHECK(SameRecord(compound /= b, quotient));

  CheckComparisons(a, b);
  CheckComparisons(a, a);
  CheckUnary(a);
  return 0;
}
