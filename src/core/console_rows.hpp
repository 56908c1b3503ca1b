#pragma once
// Rows laid one after the other, as the console prints them (see ConsoleRows in
// console.hpp): "[[a b] [c d]]", summarised by rows with AVLO_CONSOLELISTS=summary.
#include <cstddef>
#include <span>
#include <string>

namespace core {

std::string ConsoleRows(std::span<const double> flat, std::size_t cols);

}  // namespace core
