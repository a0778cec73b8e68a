#pragma once
// Heap requests of the updater. A request that cannot be met gives a null
// pointer, never an exception; tests can make chosen requests fail.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace bbflash {

class Heap {
 public:
  // Value-initialised array of n elements, or null when the request fails.
  template <class T>
  [[nodiscard]] std::unique_ptr<T[]> Obtain(std::size_t n) {
    ++requests_;
    if (fail_request_ != 0 && requests_ == fail_request_) return nullptr;
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
  }

  // Makes the k-th request from now on fail (1 = the next one); 0 = none.
  void FailRequest(std::uint64_t k) { fail_request_ = k == 0 ? 0 : requests_ + k; }
  [[nodiscard]] std::uint64_t requests() const { return requests_; }

 private:
  std::uint64_t requests_ = 0;
  std::uint64_t fail_request_ = 0;
};

}  // namespace bbflash
