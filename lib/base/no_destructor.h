// A value that is built once and never destroyed: for process-wide state that threads still use
// while the process exits (static destructors run while detached threads may go on).
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace lib::base {

// Use as a function-local static: `static NoDestructor<Registry> registry; return *registry;`.
// Its own destructor is trivial, so nothing is registered to run at exit.
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    // Placement new rather than std::construct_at, so that a class may keep its constructor
    // private and befriend NoDestructor<Self> alone.
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

static_assert(std::is_trivially_destructible_v<NoDestructor<std::unique_ptr<int>>>);

}  // namespace lib::base
