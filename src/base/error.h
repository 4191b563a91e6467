#pragma once
// Error values: a readable message plus the cause it came from, kept so callers can
// inspect the chain (for example to find the system error code at its root).
#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace vidmora {

class Error {
public:
    explicit Error(std::string message, std::error_code code = {});
    // The message is already formatted by the caller (usually a prefix, then cause.message());
    // the cause is kept for inspection.
    Error(std::string message, Error cause);

    // "prefix" + cause.message(), cause kept: the usual way an error passes upward.
    static Error wrap(std::string_view prefix, Error cause);
    static Error fromErrno(int err);
    static Error fromCode(std::error_code code);

    const std::string& message() const noexcept { return message_; }
    const Error* cause() const noexcept { return cause_.get(); }
    // The first non-empty system error code along the chain.
    std::error_code code() const noexcept;
    bool is(std::errc condition) const noexcept { return code() == condition; }

private:
    std::string message_;
    std::error_code code_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void> success value, for readability at return sites.
inline Result<void> ok() { return {}; }

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace vidmora
