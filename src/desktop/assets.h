// Embedded page files: a table of Brotli-compressed assets, looked up by path and served by type.
// Thread affinity: immutable; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zuvo::desktop {

struct EmbeddedAsset {
    std::string_view path;            // "/index.html", "/assets/index-3f2a1c9b.js"
    const unsigned char* data;        // Brotli stream
    std::size_t size;                 // compressed bytes
    std::size_t original_size;        // bytes once decompressed
};

class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(std::span<const EmbeddedAsset> assets) : m_assets(assets) {}

    // The asset at `path` ("/" means "/index.html"), or null.
    const EmbeddedAsset* find(std::string_view path) const;
    // The decompressed bytes of the asset at `path`.
    Result<std::string> read(std::string_view path) const;
    std::span<const EmbeddedAsset> all() const { return m_assets; }

private:
    std::span<const EmbeddedAsset> m_assets;
};

// Decompresses one Brotli stream whose decoded length is known.
Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size, std::size_t original_size);

// The content type served for a file name, by its extension.
std::string_view mime_type_for(std::string_view path);

} // namespace zuvo::desktop
