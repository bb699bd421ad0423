// Surfaces, drawing contexts, alpha blending and PNG output of the software drawing layer.
#include "platform/drawing.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace platform {

// Returns null for a side outside 1 to kMaxSurfaceSide, a depth other than 24 or 32, a stride too
// short for a row, or failed memory. Fields are set only after both allocations succeed, so a
// caller gets a complete surface or none.
std::unique_ptr<Surface> Surface::Create(int width, int height, int bitCount, bool topDown, int stride) {
    if (width <= 0 || height <= 0 || width > kMaxSurfaceSide || height > kMaxSurfaceSide) return nullptr;
    if (bitCount != 24 && bitCount != 32) return nullptr;
    const int rowBytes = width * (bitCount / 8);
    // Rounds the row up to a multiple of four bytes: 5 pixels at 24 bits take 15 bytes and get a
    // stride of 16.
    const int minStride = (rowBytes + 3) & ~3;
    if (stride == 0) stride = minStride;
    // A caller's own stride need not be a multiple of four, but it must hold a whole row; a
    // negative one fails here too.
    if (stride < rowBytes) return nullptr;
    auto surface = std::unique_ptr<Surface>(new (std::nothrow) Surface);
    if (!surface) return nullptr;
    const size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(height);
    // The trailing parentheses zero the memory, so a new 32-bit surface starts as transparent
    // black.
    surface->m_storage.reset(new (std::nothrow) uint8_t[bytes]());
    if (!surface->m_storage) return nullptr;
    surface->width = width;
    surface->height = height;
    surface->bitCount = bitCount;
    surface->stride = stride;
    surface->topDown = topDown;
    // bits points into m_storage and is valid as long as the surface lives.
    surface->bits = surface->m_storage.get();
    return surface;
}

// Hands back the previous surface so that the caller can select it again afterwards; the context
// keeps a bare pointer and frees nothing here.
Surface* DeviceContext::SelectSurface(Surface* surface) {
    Surface* previous = m_surface;
    m_surface = surface;
    return previous;
}

Font* DeviceContext::SelectFont(Font* font) {
    Font* previous = m_font;
    m_font = font;
    return previous;
}

bool AlphaBlend(DeviceContext& dest, int dx, int dy, int dw, int dh, const Surface& source, int sx, int sy,
                int sw, int sh, BlendFunction blend) {
    Surface* target = dest.GetSurface();
    if (target == nullptr || target->bitCount != 32 || dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return false;
    // Compares against width - sw because sx + sw could overflow. Unlike the destination, the
    // source rectangle is not clipped: one that sticks out fails the call.
    if (sx < 0 || sy < 0 || sx > source.width - sw || sy > source.height - sh) return false;
    // Clips to the target. Source positions are still counted from dx and dy, so with dx = -3 the
    // first drawn column reads source column sx + 3.
    const int x0 = dx < 0 ? 0 : dx, y0 = dy < 0 ? 0 : dy;
    const int x1 = dx + dw > target->width ? target->width : dx + dw;
    const int y1 = dy + dh > target->height ? target->height : dy + dh;
    const int bytesPerPixel = source.bitCount / 8;
    const bool perPixel = blend.sourceAlpha && source.bitCount == 32;
    const uint32_t constant = blend.constantAlpha;
    const bool stretched = dw != sw || dh != sh;
    for (int y = y0; y < y1; ++y) {
        // Picks the nearest row above, with a 64-bit product against overflow. Stretching 2 rows
        // to 4 reads rows 0, 0, 1, 1; y - dy stays below dh, so the result stays below sh.
        const int srcY = sy + (stretched ? static_cast<int>(int64_t{y - dy} * sh / dh) : y - dy);
        const uint8_t* srcRow = source.Row(srcY);
        uint8_t* out = target->Row(y) + x0 * 4;
        for (int x = x0; x < x1; ++x, out += 4) {
            const int srcX = sx + (stretched ? static_cast<int>(int64_t{x - dx} * sw / dw) : x - dx);
            const uint8_t* in = srcRow + srcX * bytesPerPixel;
            const uint32_t a = perPixel ? in[3] : 255;
            if (a == 255 && constant == 255) {
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
                out[3] = 255;
                continue;
            }
            // Such a pixel would leave the target as it is. One with alpha 0 but some colour goes
            // on, since premultiplied colour is still added.
            if (a == 0 && in[0] == 0 && in[1] == 0 && in[2] == 0) continue;
            // Premultiplied source over, at 255 x 255 scale so that the constant alpha adds no rounding.
            const uint32_t keep = 65025 - a * constant;
            for (int c = 0; c < 3; ++c) {
                const uint32_t v = (in[c] * constant * 255 + out[c] * keep + 32512) / 65025;
                // A colour byte larger than its alpha is not validly premultiplied and can pass
                // 255, so it is capped instead of wrapping.
                out[c] = static_cast<uint8_t>(v > 255 ? 255 : v);
            }
            const uint32_t na = (a * constant * 255 + out[3] * keep + 32512) / 65025;
            out[3] = static_cast<uint8_t>(na > 255 ? 255 : na);
        }
    }
    return true;
}

bool SavePng(const Surface& surface, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // Lives outside the setjmp block, so a longjmp does not skip its destructor.
    std::vector<uint8_t> row(static_cast<size_t>(surface.width) * 4);
    // Written after setjmp and read after a longjmp back to it.
    volatile bool ok = false;
    // libpng reports an error by jumping back here with a non-zero value; the block is then
    // skipped, ok stays false and the cleanup below still runs.
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, static_cast<png_uint_32>(surface.width),
                     static_cast<png_uint_32>(surface.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        const int bytesPerPixel = surface.bitCount / 8;
        for (int y = 0; y < surface.height; ++y) {
            const uint8_t* in = surface.Row(y);
            for (int x = 0; x < surface.width; ++x, in += bytesPerPixel) {
                const uint32_t a = bytesPerPixel == 4 ? in[3] : 255;
                uint8_t* out = &row[static_cast<size_t>(x) * 4];
                for (int c = 0; c < 3; ++c) {
                    // The surface stores blue, green, red and PNG wants red, green, blue, hence 2
                    // - c.
                    const uint32_t v = in[2 - c];
                    uint32_t straight = v;
                    if (a == 0) {
                        straight = 0;
                    } else if (a != 255) {
                        // PNG holds straight alpha, so the premultiplication is undone with
                        // rounding: v = 64 at a = 128 gives 16384 / 128 = 128.
                        straight = (v * 255 + a / 2) / a;
                        if (straight > 255) straight = 255;
                    }
                    out[c] = static_cast<uint8_t>(straight);
                }
                out[3] = static_cast<uint8_t>(a);
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    // fclose comes first so that the file is closed even after a failure, and its result counts
    // because buffered bytes may fail to reach the disk only now.
    return std::fclose(file) == 0 && ok;
}

}  // namespace platform
