// Shell command `decimal`: blink::Decimal by hand. `decimal A OP B` parses
// both operands, applies OP (+ - * / %, or a comparison) and prints the
// result's text and record; `decimal TEXT` prints the parsed record, its
// display text and double, and the record that text parses back to.
#include <stdio.h>
#include <string.h>

#include <string>

#include "decimal/Decimal.h"
#include "engine_standin/ShellCommand.h"

namespace {

using blink::Decimal;

// "Normal - 15 x 10^-1", "Zero +", "Infinity -", "NaN +".
void PrintRecord(const Decimal& d) {
  const Decimal::EncodedData& r = d.value();
  static const char* const kinds[] = {"Infinity", "Normal", "NaN", "Zero"};
  const char* kind = unsigned(r.kind) < 4 ? kinds[r.kind] : "?";
  const char sign = r.sign == Decimal::Negative ? '-' : '+';
  if (r.kind == Decimal::EncodedData::KindNormal)
    printf("[%s %c %llu x 10^%d]", kind, sign, static_cast<unsigned long long>(r.coefficient),
           int(r.exponent));
  else
    printf("[%s %c]", kind, sign);
}

void PrintValue(const char* label, const Decimal& d) {
  printf("%s%s  ", label, d.toString().c_str());
  PrintRecord(d);
  printf("\n");
}

bool Evaluate(const Decimal& a, const char* op, const Decimal& b) {
  Decimal result = Decimal::nan();
  if (!strcmp(op, "+")) result = a + b;
  else if (!strcmp(op, "-")) result = a - b;
  else if (!strcmp(op, "*") || !strcmp(op, "x")) result = a * b;
  else if (!strcmp(op, "/")) result = a / b;
  else if (!strcmp(op, "%") || !strcmp(op, "rem")) result = a.remainder(b);
  else if (!strcmp(op, "cmp")) result = a.compareTo(b);
  else {
    int truth = -1;
    if (!strcmp(op, "==")) truth = a == b;
    else if (!strcmp(op, "!=")) truth = a != b;
    else if (!strcmp(op, "<")) truth = a < b;
    else if (!strcmp(op, "<=")) truth = a <= b;
    else if (!strcmp(op, ">")) truth = a > b;
    else if (!strcmp(op, ">=")) truth = a >= b;
    if (truth < 0) return false;
    printf("%s\n", truth ? "true" : "false");
    return true;
  }
  PrintValue("", result);
  return true;
}

int RunDecimal(int argc, char** argv) {
  if (argc == 2) {
    const Decimal d = Decimal::fromString(argv[1]);
    PrintValue("parsed:  ", d);
    printf("double:  %.17g\n", d.toDouble());
    PrintValue("back:    ", Decimal::fromString(d.toString()));
    return 0;
  }
  if (argc == 4 && Evaluate(Decimal::fromString(argv[1]), argv[2], Decimal::fromString(argv[3])))
    return 0;
  fprintf(stderr,
          "usage: decimal TEXT | decimal A OP B  (OP: + - * / %% cmp == != < <= > >=)\n");
  return 2;
}

}  // namespace

STANDIN_SHELL_COMMAND(decimal, "decimal A OP B | decimal TEXT  -- exact decimal arithmetic and parsing", RunDecimal);
