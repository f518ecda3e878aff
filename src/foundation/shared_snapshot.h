// A read-only value that a cache shares with its readers instead of copying it. A reader keeps
// the holder in a name and reads through it: the accessors refuse a temporary holder, so a
// range-for or a reference can never outlive the value it reads, however it is spelled.
#pragma once

#include <memory>
#include <utility>

namespace tamrel {

template <typename T>
class SharedSnapshot {
 public:
  SharedSnapshot() = default;
  explicit SharedSnapshot(std::shared_ptr<const T> held) : held_(std::move(held)) {}

  const T& operator*() const& { return *held_; }
  const T* operator->() const& { return held_.get(); }
  // A temporary holder is destroyed at the end of its full expression: in
  // `for (x : *load())` before the loop's body runs, while the cache may have let the value go.
  const T& operator*() const&& = delete;
  const T* operator->() const&& = delete;

  explicit operator bool() const { return held_ != nullptr; }
  // The same value, not an equal one: a cache keyed on a snapshot keeps what it made of it.
  bool operator==(const SharedSnapshot&) const = default;

 private:
  std::shared_ptr<const T> held_;
};

template <typename T>
SharedSnapshot<T> make_shared_snapshot(T value) {
  return SharedSnapshot<T>(std::make_shared<const T>(std::move(value)));
}

}  // namespace tamrel
