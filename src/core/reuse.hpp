#pragma once
// Scratch objects kept from one call to the next. A long output's scratch (tables
// and buffers of megabytes) would otherwise be mapped fresh and faulted in page by
// page on every call, since blocks that large live in mappings of their own (see
// FixAllocatorThresholds). Take() hands out a kept object, or a new one when none
// is free; the lease gives it back, and at most `keep` objects are kept, with
// their memory. The caller empties what it takes as it needs.
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace core {

template <class T>
class Reuse {
 public:
  explicit Reuse(std::size_t keep) : keep_(keep) { free_.reserve(keep); }  // giving back never allocates
  Reuse(const Reuse&) = delete;
  Reuse& operator=(const Reuse&) = delete;

  class Lease {
   public:
    Lease(Reuse* from, std::unique_ptr<T> object) : from_(from), object_(std::move(object)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease() {
      if (object_) from_->Give(std::move(object_));
    }
    T& operator*() const { return *object_; }
    T* operator->() const { return object_.get(); }

   private:
    Reuse* from_;
    std::unique_ptr<T> object_;
  };

  Lease Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<T> object = std::move(free_.back());
        free_.pop_back();
        return Lease(this, std::move(object));
      }
    }
    return Lease(this, std::make_unique<T>());
  }

 private:
  void Give(std::unique_ptr<T> object) {
    std::lock_guard lock(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(object));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
  std::size_t keep_;
};

// The process's kept T scratch, at most Keep of them: one pool per type and count,
// never destroyed, since a request still running at exit can give back to it.
template <class T, std::size_t Keep>
Reuse<T>& Kept() {
  static auto* kept = new Reuse<T>(Keep);
  return *kept;
}

}  // namespace core
