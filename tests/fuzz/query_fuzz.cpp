// Query strings and percent escapes: decoding never reads past its input, and what it gives
// is consistent between the two decoders.
#include "base/percent.h"
#include "check.h"
#include "fuzz_input.h"
#include "server/form.h"

using namespace vidmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::string_view key = input.line();
    const std::string_view text = input.rest();

    auto plain = percentDecode(text);
    auto form = percentDecode(text, {.plusIsSpace = true});
    auto noNul = percentDecode(text, {.rejectEncodedNul = true});
    // The same escapes are well formed whatever the mode.
    FUZZ_CHECK(plain.has_value() == form.has_value());
    if (plain) {
        FUZZ_CHECK(plain->size() <= text.size() && plain->size() == form->size());
        if (noNul) FUZZ_CHECK(*noNul == *plain);
    }
    if (auto value = server::formValue(text, key)) FUZZ_CHECK(value->size() <= text.size());
    return 0;
}
