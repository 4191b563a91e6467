#pragma once
// Answering one call from the page: the message names a method and carries its arguments;
// the answer is an envelope the page-side bridge turns into a resolved or rejected promise.
#include "shell/runtime.h"

#include <span>
#include <string>
#include <string_view>

namespace vidmora::shell {

// `message` is {"method": name, "args": [...]}. Gives {"ok":true,"value":v}, {"ok":true}
// for a method without a value, or {"ok":false,"error":text}. Unknown methods and malformed
// messages are refused; a method that throws is reported as an error, not let through.
std::string answerCall(std::span<const Method> methods, std::string_view message);

}  // namespace vidmora::shell
