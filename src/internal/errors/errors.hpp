// The one error type of the program, carried as a value.
//
// An Error holds a message, an optional cause (the error it wraps) and an
// optional sentinel kind. A sentinel is a named condition that callers test
// for by identity, never by text: `is(err, kSomething)` looks through the
// whole chain of causes, so wrapping an error with context never hides it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace wyrl {

// A sentinel condition. Declare one per condition as
//   inline constexpr Sentinel kName{"message"};
// Its address is its identity.
struct Sentinel {
  const char* message;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error that is the sentinel itself: its message is the sentinel's.
  explicit Error(const Sentinel& kind) : message_(kind.message), kind_(&kind) {}
  // An error with its own full message that keeps `cause` in its chain.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}
  // The sentinel, with the error that explains it as its cause.
  Error(const Sentinel& kind, Error cause)
      : message_(kind.message), kind_(&kind), cause_(std::make_shared<const Error>(std::move(cause))) {}
  // A sentinel with a message of its own (for example a detail appended).
  Error(std::string message, const Sentinel& kind) : message_(std::move(message)), kind_(&kind) {}

  const std::string& message() const { return message_; }
  const Sentinel* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  const Sentinel* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that stopped it. [[nodiscard]]: a dropped result is a
// dropped error, so ignoring one must be written out ((void) with a reason).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// "context: <cause message>", keeping the cause in the chain.
inline Error wrap(std::string_view context, Error cause) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), std::move(cause));
}

// True when `err` or any error it wraps is the sentinel `kind`.
inline bool is(const Error& err, const Sentinel& kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

// Shorthands for returning failures from functions returning Result/Status.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(const Sentinel& kind) {
  return std::unexpected<Error>(Error(kind));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> failWrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(wrap(context, std::move(cause)));
}

}  // namespace wyrl
