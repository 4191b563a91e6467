// The settings file's text: any text reads to settings or to an error, and settings that
// read write back to text that reads to the same settings.
#include "check.h"
#include "server/config.h"

using namespace vidmora::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = decodeConfig(text);
    if (!config) {
        FUZZ_CHECK(!config.error().message().empty());
        return 0;
    }
    auto again = decodeConfig(encodeConfig(*config));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->Port == config->Port && again->MediaFolder == config->MediaFolder);
    return 0;
}
