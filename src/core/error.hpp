#pragma once
// Expected failures travel as values: std::expected<T, core::Error>.
#include <expected>
#include <string>
#include <utility>

namespace core {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace core
