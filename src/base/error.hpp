#pragma once
// Failures outside the kernel are values: an outermost message with a chain of causes.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zorv {

class Error {
 public:
  explicit Error(std::string message) : messages_{std::move(message)} {}

  // The outermost message: the only text shown where an error crosses a boundary.
  const std::string& message() const { return messages_.front(); }

  // Every message from the outermost to the innermost cause.
  const std::vector<std::string>& chain() const { return messages_; }

  // Wraps this error in an outer message that explains it.
  Error context(std::string outer) const& {
    Error wrapped{std::move(outer)};
    wrapped.messages_.insert(wrapped.messages_.end(), messages_.begin(), messages_.end());
    return wrapped;
  }
  Error context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
  }

  // "outer: cause: inner", for diagnostics that want the whole story.
  std::string describe() const {
    std::string text;
    for (const auto& message : messages_) {
      if (!text.empty()) text += ": ";
      text += message;
    }
    return text;
  }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> messages_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// Wraps the error of a failed result in an outer message; a success passes through.
template <class T>
Result<T> context(Result<T>&& result, std::string outer) {
  if (result) return std::move(result);
  return std::unexpected(std::move(result.error()).context(std::move(outer)));
}

}  // namespace zorv
