#pragma once
// The JSON text of one folder's listing for /api/files: sub-folders, videos and subtitles,
// each sorted by name in byte order. Built afresh on every request (nothing is cached), so
// it is written to be cheap for folders of many thousand entries.
#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace vidmora::server {

struct ListingPlace {
    std::string folder;                     // absolute, clean path of the folder to list
    std::string_view rel;                   // the same folder relative to the media root, no outer "/"
    std::optional<std::string> parentPath;  // null for the root itself
};

// {"parentPath":…,"folders":[{"id","name"}…],"videos":[{"id","name","path"}…],"vtts":[…]}
// without a final line feed. Names starting with "." and symbolic links are left out, and so
// is every entry when the folder can be read but not searched (its entries' details are out of
// reach). Fails with "open PATH: reason" or "readdirent PATH: reason".
Result<std::string> listingJson(const ListingPlace& place);

// The listing of nothing: no parent, no entries (no final line feed).
std::string_view emptyListingJson();

}  // namespace vidmora::server
