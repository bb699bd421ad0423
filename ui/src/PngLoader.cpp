/*
 * Decodes a PNG stream through libpng into a top-down 24- or 32-bit surface, the 32-bit kind with
 * premultiplied colour as alpha blending expects. LoadPng checks the signature itself, then libpng
 * pulls the rest of the bytes from the same CRead through PngReadCallback, so the reader's
 * position is shared state. Errors, libpng's own as well as the loader's refusals, leave as a
 * CPngLoadError thrown by PngErrorCallback, and LoadPng turns them into a null result after
 * freeing libpng's structures.
 */
#include "ui/PngLoader.h"

#include <cstdlib>
#include <cstring>

namespace ui {

int CReadFromBuffer::Read(void* dest, int count) {
    // Reading at the end fails with -1 even for a count of 0. Before the end, a request may be cut
    // short: at position 8 of 10 bytes, asking for 4 returns 2.
    if (m_data == nullptr || m_position >= m_size || count < 0) return -1;
    const int32_t n = m_size - m_position < count ? m_size - m_position : count;
    std::memcpy(dest, m_data + m_position, static_cast<size_t>(n));
    m_position += n;
    return n;
}

void PngReadCallback(png_structp png, png_bytep data, png_size_t length) {
    auto* reader = static_cast<CRead*>(png_get_io_ptr(png));
    // libpng needs exactly the length it asks for, so a short read is an error. The bound keeps
    // the cast to int from going negative.
    if (reader != nullptr && length <= 0x7FFFFFFF &&
        reader->Read(data, static_cast<int>(length)) == static_cast<int>(length))
        return;
    png_error(png, "Read Error");
}

// libpng requires its error handler not to return, so control leaves by exception.
void PngErrorCallback(png_structp, png_const_charp message) {
    throw CPngLoadError{message != nullptr ? message : ""};
}

void PremultiplyAlpha(uint8_t* bits, int width, int height) {
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t i = 0; i < pixels; ++i, bits += 4) {
        const uint32_t a = bits[3];
        // Division rounds down: 200 at alpha 128 becomes 100, while alpha 255 changes nothing.
        bits[0] = static_cast<uint8_t>(bits[0] * a / 255);
        bits[1] = static_cast<uint8_t>(bits[1] * a / 255);
        bits[2] = static_cast<uint8_t>(bits[2] * a / 255);
    }
}

std::unique_ptr<platform::Surface> LoadPng(CRead& reader) {
    png_byte signature[8];
    if (reader.Read(signature, 8) != 8 || png_sig_cmp(signature, 0, 8) != 0) return nullptr;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngErrorCallback, nullptr);
    if (png == nullptr) return nullptr;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return nullptr;
    }
    // Declared outside the try so that the handler can free the row table.
    std::unique_ptr<platform::Surface> surface;
    png_bytep* rows = nullptr;
    try {
        png_set_read_fn(png, &reader, PngReadCallback);
        // The signature is already consumed; without this libpng would look for it again.
        png_set_sig_bytes(png, 8);
        png_read_info(png, info);
        png_uint_32 width = 0, height = 0;
        int depth = 0, colourType = 0;
        png_get_IHDR(png, info, &width, &height, &depth, &colourType, nullptr, nullptr, nullptr);
        if (depth == 16) png_set_strip_16(png);
        if (colourType == PNG_COLOR_TYPE_PALETTE || depth < 8 || png_get_valid(png, info, PNG_INFO_tRNS))
            png_set_expand(png);
        if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
            png_set_gray_to_rgb(png);
        png_set_bgr(png);
        double gamma = 0;
        if (png_get_valid(png, info, PNG_INFO_gAMA) && png_get_gAMA(png, info, &gamma))
            png_set_gamma(png, 2.2, gamma);
        // Applies the conversions requested above to the info, so the values read next describe
        // the output rows.
        png_read_update_info(png, info);
        png_get_IHDR(png, info, &width, &height, &depth, &colourType, nullptr, nullptr, nullptr);
        const int channels = png_get_channels(png, info);
        const size_t rowBytes = png_get_rowbytes(png, info);
        if (depth != 8 || rowBytes != static_cast<size_t>(channels) * width ||
            (colourType != PNG_COLOR_TYPE_RGB && colourType != PNG_COLOR_TYPE_RGB_ALPHA))
            png_error(png, "unsupported PNG format.");
        // Rounds up to a multiple of four: three RGB pixels take 9 bytes and get a stride of 12.
        const size_t stride = (rowBytes + 3) & ~size_t{3};
        // The window's images are small; a header claiming more would only make a huge empty bitmap.
        if (width > platform::kMaxSurfaceSide || height > platform::kMaxSurfaceSide ||
            uint64_t{width} * height > kMaxPngPixels)
            png_error(png, "DIB creation failed.");
        surface = platform::Surface::Create(static_cast<int>(width), static_cast<int>(height), channels * 8,
                                            true, static_cast<int>(stride));
        if (!surface) png_error(png, "DIB creation failed.");
        rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
        if (rows == nullptr) png_error(png, "PNG loading failed : out of memory");
        for (png_uint_32 i = 0; i < height; ++i) rows[i] = surface->Row(static_cast<int>(i));
        png_read_image(png, rows);
        png_read_end(png, nullptr);
    } catch (const CPngLoadError&) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::free(rows);
        return nullptr;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::free(rows);
    // Rows of 32-bit pixels have no padding, so they can be walked as one run.
    if (surface->bitCount == 32) PremultiplyAlpha(surface->bits, surface->width, surface->height);
    return surface;
}

}  // namespace ui
