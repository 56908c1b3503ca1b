/*
 * Writes console blocks one at a time on an async task, and writes inline when std::async cannot
 * start a thread.
 */
#include "core/console_relay.hpp"

#include <system_error>

#include "core/console.hpp"

namespace core {

void ConsoleRelay::Send(std::span<const std::string_view> parts) {
  Wait();
  try {
    pending_ = std::async(std::launch::async, [parts] { ConsoleRawParts(parts); });
  } catch (const std::system_error&) {
    ConsoleRawParts(parts);
  }
}

void ConsoleRelay::Wait() {
  // get() also rethrows any exception thrown by the write.
  if (pending_.valid()) pending_.get();
}

}  // namespace core
