// Decodes the window's PNG images into pixel surfaces ready for blending: 8 bits per channel in blue, green,
// red(, alpha) order, rows top-down, colour premultiplied by alpha when the image has an alpha channel.
#pragma once

#include <png.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/drawing.h"

namespace ui {

// A source of bytes.
class CRead {
public:
    virtual ~CRead() = default;
    // Copies up to count bytes to dest and returns how many, or -1 when nothing can be read.
    virtual int Read(void* dest, int count) = 0;
    // Forgets the source.
    virtual void Close() = 0;
};

// Reads a memory block that it does not own.
class CReadFromBuffer : public CRead {
public:
    CReadFromBuffer(const uint8_t* data, int32_t size) : m_data(data), m_size(size) {}
    ~CReadFromBuffer() override { Close(); }
    int Read(void* dest, int count) override;
    void Close() override { m_data = nullptr; }

private:
    const uint8_t* m_data;
    int32_t m_size;
    int32_t m_position = 0;
};

// The loader's own failure, raised by libpng's error function and caught inside LoadPng.
struct CPngLoadError {
    std::string message;
};

// Images of more pixels than this are refused (64 MiB at 32 bits per pixel).
constexpr uint64_t kMaxPngPixels = uint64_t{1} << 24;

// The decoded image (24 bits per pixel without alpha, 32 with), or null when the bytes are not a PNG, hold
// more than kMaxPngPixels pixels, or cannot be decoded.
std::unique_ptr<platform::Surface> LoadPng(CRead& reader);

void PngReadCallback(png_structp png, png_bytep data, png_size_t length);
[[noreturn]] void PngErrorCallback(png_structp png, png_const_charp message);
// Each colour byte of width x height pixels of 4 bytes becomes byte * alpha / 255, rounded down.
void PremultiplyAlpha(uint8_t* bits, int width, int height);

}  // namespace ui
