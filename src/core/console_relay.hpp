#pragma once
// Long console output written on a thread of its own while the caller prepares
// the next part: the optimizer's neural kind prints a few hundred megabytes per
// request, and formatting the next rows costs about as much as the kernel's copy
// of the last ones.
#include <future>
#include <span>
#include <string_view>

namespace core {

// One block in flight at a time; blocks are written in the order sent, each as
// ConsoleRawParts writes it (whole lines, never mixed inside a write with other
// threads' lines).
class ConsoleRelay {
 public:
  ConsoleRelay() = default;
  ConsoleRelay(const ConsoleRelay&) = delete;
  ConsoleRelay& operator=(const ConsoleRelay&) = delete;
  ~ConsoleRelay() { Wait(); }

  // Waits until the block sent before is written, then starts writing parts.
  // The parts, and the text they point into, must stay unchanged until the next
  // Send or Wait returns. Without a thread to spare the block is written here.
  void Send(std::span<const std::string_view> parts);
  // Returns once every block sent is written.
  void Wait();

 private:
  std::future<void> pending_;
};

}  // namespace core
