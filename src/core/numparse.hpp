#pragma once
// Number rules of the texts AVLO reads, one function per rule.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace core {

// A whole text as a double: an optional leading "+", then a decimal number
// (from_chars rules; "inf" and "nan" count as numbers). Nothing otherwise.
std::optional<double> ParseDouble(std::string_view text);

// As ParseDouble, 0 when the text is not a number.
double ParseDoubleOr0(std::string_view text);

// As ParseDouble, 0 when the text is not a finite number (percentages and
// thresholds: "" and "abc" count as 0).
double ParseFiniteOr0(std::string_view text);

// A whole text read the C library's way (strtod: leading blanks allowed), 0 when
// it is not a finite number (the optimizer's data and constraint values).
double ParseCFiniteOr0(std::string_view text);

// The number the text starts with, read the C library's way (strtod: leading
// blanks, the longest prefix that is a number, "inf", "nan" and hexadecimal
// forms included), 0 when it starts with none (stored accuracies, the boosting
// library's evaluation texts).
double ParseLeadingOr0(std::string_view text);

// A finite number in decimal or exponent form ("2", "-0.5", ".5", "1e3", an
// optional leading "+" not followed by another sign); nothing else: no blanks,
// no NaN or infinities, nothing too large or too small for a double (the
// anomaly engine's flags and event data).
std::optional<double> ParseFiniteDecimal(std::string_view text);

// Why a data-file cell is not a number the data can hold.
enum class CellRefusal { NotANumber, NotFinite };
// A data-file cell (the CSV loader's rule): an optional leading "+" not
// followed by another sign, then a decimal number in from_chars form, no
// blanks. A value too small for a double reads as 0 (or the nearest
// subnormal). "inf", "nan" and values too large read as numbers but are
// refused as NotFinite; anything else is NotANumber.
std::expected<double, CellRefusal> ParseDataCell(std::string_view text);

// A whole text as a decimal integer: an optional leading "+" not followed by
// another sign, or a "-", then decimal digits; no blanks, nothing after the
// digits. Nothing when the text is not one or the value is beyond long long
// (query-form integers, the command line's port numbers).
std::optional<long long> ParseWholeInteger(std::string_view text);

// A whole-number setting (the AVLO_ settings): blanks around the number are
// ignored, then an optional "+" and decimal digits, nothing else; any value of
// uint64. Nothing when the text is not one; an all-blank text is not one either
// (callers treat an empty setting as unset before they ask).
std::optional<std::uint64_t> ParseSettingWhole(std::string_view text);

// A whole text as a decimal integer read the C library's way (strtoll: leading
// blanks and a sign allowed, values beyond the range saturate), 0 when it is
// not one (counts and positions in broker messages).
long long ParseCIntegerOr0(std::string_view text);

// A comma-separated input row: every piece by ParseDoubleOr0.
std::vector<double> ParseInputs(std::string_view inputdata);

// The double that printing v with `decimals` fixed decimals and reading the text
// back gives, without building the text on the heap.
double RoundTrip(double v, int decimals);

}  // namespace core
