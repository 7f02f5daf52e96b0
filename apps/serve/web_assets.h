// The live page's files, compiled into the program (no CDN: readers run on offline networks).
#pragma once

#include <span>
#include <string_view>

namespace karvello::serve {

struct WebAsset {
    std::string_view path;  // "/", "/assets/app.js", ...
    std::string_view type;  // Content-Type
    std::string_view body;
};

std::span<const WebAsset> WebAssets();

}  // namespace karvello::serve
