#pragma once
// The player page that browsers on the LAN open: "/" answers its document, "/player/..." its
// hash-named assets and a small status answer the page needs to tell "no media folder set"
// from an empty one (the listing answers both alike). The API endpoints are not touched.
#include "base/assets.h"
#include "server/http.h"

#include <span>
#include <string>
#include <string_view>

namespace vidmora::server {

// The built player page, generated at build time into `vidmora_player_assets` from
// frontend/dist-player, each path beginning with "player/". Empty when the page had not been
// built when the program was.
std::span<const Asset> playerAssets();

// Answers the request when it belongs to the player: the document at "/", an asset or the
// status under "/player/". Returns false, leaving the response alone, for every other path
// and for names it does not carry, so those keep the router's usual answers.
bool servePlayer(std::span<const Asset> assets, const Request& request, Response& response);

// What the media folder looks like to the player: "ready", "not-configured" (no folder set)
// or "missing" (set, but not an existing folder).
std::string mediaFolderState();

// "Open http://host:port/ on any device of your network", for the server's URL.
std::string playerInvitation(std::string_view serverUrl);

}  // namespace vidmora::server
