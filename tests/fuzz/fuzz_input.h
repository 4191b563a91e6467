#pragma once
// Splitting one fuzz input into the several values a target needs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vidmora::fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

    // The text up to the next line feed (which is dropped), or all that is left.
    std::string_view line() {
        std::size_t end = rest_.find('\n');
        std::string_view out = rest_.substr(0, end);
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        return out;
    }
    // Eight bytes as a number (fewer when the input runs out).
    std::uint64_t u64() {
        std::uint64_t value = 0;
        std::size_t n = rest_.size() < 8 ? rest_.size() : 8;
        std::memcpy(&value, rest_.data(), n);
        rest_.remove_prefix(n);
        return value;
    }
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

}  // namespace vidmora::fuzz
