/*
 * Builds errors as a chain in which a wrapper has its own message and a shared, immutable cause,
 * so copying an Error does not copy its causes.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace vidmora {

Error::Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::wrap(std::string_view prefix, Error cause) {
    std::string message(prefix);
    // The text is read here, before the next line moves cause away.
    message += cause.message();
    return Error(std::move(message), std::move(cause));
}

Error Error::fromErrno(int err) { return Error(std::strerror(err), std::error_code(err, std::generic_category())); }

Error Error::fromCode(std::error_code code) { return Error(code.message(), code); }

std::error_code Error::code() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        // A code of value 0 counts as empty, so the walk goes on to the cause.
        if (e->code_) return e->code_;
    }
    return {};
}

}  // namespace vidmora
