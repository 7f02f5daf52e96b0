// A non-owning reference to a callable: what the tag layer takes for callbacks that it calls
// while it runs (reads split out of a data field, events of the tag tracker). Unlike
// std::function it never allocates; the callable must outlive the call it is passed to.
#pragma once

#include <type_traits>
#include <utility>

namespace karvello {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    // The requires clause keeps FunctionRef itself out, so the copy and move constructors stay
    // reachable (clang-tidy 14 reads only enable_if for that).
    // NOLINTBEGIN(bugprone-forwarding-reference-overload)
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, Args...>) FunctionRef(F&& f)
    noexcept  // NOLINT(google-explicit-constructor): passed as an argument
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
          }) {}
    // NOLINTEND(bugprone-forwarding-reference-overload)

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

}  // namespace karvello
