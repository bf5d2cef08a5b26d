// Embedded page files: lookup, Brotli decoding and content types.
#include "desktop/assets.h"

#include "common/format.h"

#include <brotli/decode.h>

namespace zuvo::desktop {

// Scans the table in order for an exact, case-sensitive match, so the first of two equal paths
// wins. The result points into the table's own storage and must not outlive it.
const EmbeddedAsset* AssetTable::find(std::string_view path) const
{
    if (path.empty() || path == "/")
        path = "/index.html";
    for (const auto& asset : m_assets) {
        if (asset.path == path)
            return &asset;
    }
    return nullptr;
}

Result<std::string> AssetTable::read(std::string_view path) const
{
    const auto* asset = find(path);
    if (!asset)
        return Error(zuvo::format("no asset {}", path));
    return brotli_decompress(asset->data, asset->size, asset->original_size);
}

Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size, std::size_t original_size)
{
    std::string out(original_size, '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes written. A stream
    // that decodes to more than original_size fails in the decoder, and a shorter one is caught by
    // the length comparison.
    std::size_t decoded = original_size;
    auto status = BrotliDecoderDecompress(size, data, &decoded, reinterpret_cast<uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != original_size)
        return Error("corrupt compressed asset");
    return out;
}

std::string_view mime_type_for(std::string_view path)
{
    struct Type {
        std::string_view extension;
        std::string_view mime;
    };
    static constexpr Type types[] = {
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    };
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // A dot counts only after the last slash: "/v1.2/readme" has its dot at 3 and its slash at 5,
    // so it gets the fallback type, while "/a.min.js" yields ".js".
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        auto extension = path.substr(dot);
        for (const auto& type : types) {
            // The comparison is case-sensitive, so ".PNG" also gets the fallback.
            if (type.extension == extension)
                return type.mime;
        }
    }
    return "application/octet-stream";
}

} // namespace zuvo::desktop
