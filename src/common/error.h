// Errors as values: a kind and one line saying what failed, where, with which numbers.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace prendle {

// Stopped has no maker below; the other three kinds each have one.
enum class ErrorKind { Io, Corrupt, Unsupported, Stopped };

struct [[nodiscard]] Error {
    ErrorKind kind = ErrorKind::Io;
    std::string message;
    int code = 0;  // errno where the system gave one
};

inline Error ioError(std::string message, int code = 0) {
    return {ErrorKind::Io, std::move(message), code};
}
inline Error corruptError(std::string message) {
    return {ErrorKind::Corrupt, std::move(message)};
}
inline Error unsupportedError(std::string message) {
    return {ErrorKind::Unsupported, std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
public:
    // Both constructors are implicit, so a function returning Result<T> can return a T or an
    // ioError(...) directly.
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Calling value() on a failed result, or error() on a good one, throws
    // std::bad_variant_access, so check ok() first.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    // Moves the value out, as in std::move(result).value(), which a move-only T such as FileHandle
    // needs.
    T&& value() && { return std::get<0>(std::move(state_)); }
    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    // A default Status is success; its error() is an empty Io error, so only failed_ tells success
    // from failure.
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace prendle
