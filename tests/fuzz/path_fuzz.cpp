// Path cleaning and joining, and the file identifier's resolution: cleaning is stable, and an
// identifier that resolves always lands inside the media folder.
#include "base/path_text.h"
#include "base/trim.h"
#include "check.h"
#include "fuzz_input.h"
#include "server/api.h"

using namespace vidmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::string_view first = input.line();
    const std::string_view second = input.rest();

    const std::string cleaned = cleanPath(first);
    FUZZ_CHECK(cleanPath(cleaned) == cleaned);
    FUZZ_CHECK(!cleaned.empty());
    const std::string joined = joinPath(first, second);
    FUZZ_CHECK(joined.empty() || cleanPath(joined) == joined);

    // Relative roots resolve against the working folder, as the server's own would.
    auto resolved = server::resolveFileID(first, second);
    if (resolved) {
        auto root = absolutePath(trimUnicodeSpace(first));
        FUZZ_CHECK(root.has_value());
        const std::string prefix = root->back() == '/' ? *root : *root + "/";
        FUZZ_CHECK(*resolved == *root || resolved->starts_with(prefix));
        FUZZ_CHECK(resolved->find("/../") == std::string::npos && !resolved->ends_with("/.."));
    }
    return 0;
}
