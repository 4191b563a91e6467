#pragma once
// Adapts an ordinary C++ function to a Method the page can call. Parameters may be text
// (std::string), flags (bool), integers, floating-point numbers or raw JSON values; the
// result may be void, Result<void>, Result<T> or T, where T is a JSON value or anything
// with a `toJson(const T&)` found by argument-dependent lookup. Arguments of the wrong
// number or type reject the call with a message naming the method, and nothing is called.
#include "base/error.h"
#include "shell/runtime.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vidmora::shell {

namespace bind_detail {

std::string_view jsonKind(const boost::json::value& v);
Error wrongArgument(std::string_view method, std::size_t index, std::string_view wanted, const boost::json::value& got);
Error wrongArgumentCount(std::string_view method, std::size_t wanted, std::size_t got);

template <class T>
inline constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
Result<T> argumentAs(std::string_view method, std::size_t index, const boost::json::value& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (v.is_string()) return std::string(v.get_string());
        return std::unexpected(wrongArgument(method, index, "a string", v));
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v.is_bool()) return v.get_bool();
        return std::unexpected(wrongArgument(method, index, "a boolean", v));
    } else if constexpr (isInteger<T>) {
        // Page numbers are doubles; accept any that hold a whole number in range.
        if (v.is_int64() && std::in_range<T>(v.get_int64())) return static_cast<T>(v.get_int64());
        if (v.is_uint64() && std::in_range<T>(v.get_uint64())) return static_cast<T>(v.get_uint64());
        if (v.is_double()) {
            double d = v.get_double();
            constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
            constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
            // hi may round up past the type's range, so it is an exclusive bound.
            if (std::isfinite(d) && std::trunc(d) == d && d >= lo && d < hi) return static_cast<T>(d);
        }
        return std::unexpected(wrongArgument(method, index, "an integer", v));
    } else if constexpr (std::is_floating_point_v<T>) {
        if (v.is_number()) return static_cast<T>(v.to_number<double>());
        return std::unexpected(wrongArgument(method, index, "a number", v));
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        return v;
    } else {
        static_assert(sizeof(T) == 0, "unsupported parameter type for a bound method");
    }
}

template <class T>
concept HasToJson = requires(const T& t) {
    { toJson(t) } -> std::convertible_to<boost::json::value>;
};

template <class T>
boost::json::value toValue(T&& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (HasToJson<U>) {
        return toJson(v);
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
        return boost::json::value(boost::json::string_view(v.data(), v.size()));
    } else {
        static_assert(std::is_constructible_v<boost::json::value, T>,
                      "a bound method's result needs a JSON form (add toJson)");
        return boost::json::value(std::forward<T>(v));
    }
}

template <class R>
struct ResultKind {
    static constexpr bool noValue = std::is_void_v<R>;
};
template <>
struct ResultKind<Result<void>> {
    static constexpr bool noValue = true;
};

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class R, class Call>
Result<boost::json::value> finish(Call&& call) {
    if constexpr (std::is_void_v<R>) {
        call();
        return boost::json::value(nullptr);
    } else if constexpr (std::is_same_v<R, Result<void>>) {
        Result<void> r = call();
        if (!r) return std::unexpected(r.error());
        return boost::json::value(nullptr);
    } else if constexpr (IsResult<R>::value) {
        R r = call();
        if (!r) return std::unexpected(r.error());
        return toValue(std::move(*r));
    } else {
        return toValue(call());
    }
}

template <class R, class... A, class F, std::size_t... I>
Result<boost::json::value> invoke(const std::string& name, F& f, const boost::json::array& args,
                                  std::index_sequence<I...>) {
    if (args.size() != sizeof...(A)) return std::unexpected(wrongArgumentCount(name, sizeof...(A), args.size()));
    std::optional<Error> failed;
    [[maybe_unused]] auto convert = [&]<class T>(std::size_t index) -> T {
        if (failed) return T{};
        Result<T> r = argumentAs<T>(name, index, args[index]);
        if (!r) {
            failed = r.error();
            return T{};
        }
        return std::move(*r);
    };
    // Braced initialisation converts left to right, so the first bad argument is reported.
    std::tuple<std::decay_t<A>...> values{convert.template operator()<std::decay_t<A>>(I)...};
    if (failed) return std::unexpected(*failed);
    return finish<R>([&]() -> R { return std::apply(f, std::move(values)); });
}

template <class R, class... A, class F>
Method makeMethod(std::string name, F f, std::function<R(A...)>*) {
    Method m;
    m.noValue = ResultKind<R>::noValue;
    m.name = name;
    m.call = [name = std::move(name), f = std::move(f)](const boost::json::array& args) mutable {
        return invoke<R, A...>(name, f, args, std::index_sequence_for<A...>{});
    };
    return m;
}

}  // namespace bind_detail

template <class F>
Method bindMethod(std::string name, F f) {
    using Signature = decltype(std::function{f});
    return bind_detail::makeMethod(std::move(name), std::move(f), static_cast<Signature*>(nullptr));
}

}  // namespace vidmora::shell
