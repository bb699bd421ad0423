// Software drawing for the window: 24- and 32-bit pixel surfaces in blue, green, red(, alpha) order, drawing
// contexts that hold a selected surface and font, per-pixel alpha blending, fonts registered from memory or
// found through the system's font configuration, and text laid out into a rectangle.
//
// Everything here is for one thread at a time (the UI thread), except the font registry, which is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Pixels of a surface: 3 or 4 bytes each (blue, green, red, alpha), rows of `stride` bytes, stored top-down
// or bottom-up. Coordinates always count from the top-left corner.
struct Surface {
    int width = 0;
    int height = 0;
    int bitCount = 32;
    int stride = 0;
    bool topDown = true;
    uint8_t* bits = nullptr;

    // Null when a side is not positive, the bit count is not 24 or 32, the size exceeds kMaxSurfaceSide
    // per side, or memory runs out. The pixels start zeroed. A stride of 0 takes the row size rounded up
    // to 4 bytes; a larger one pads each row.
    static std::unique_ptr<Surface> Create(int width, int height, int bitCount, bool topDown, int stride = 0);

    uint8_t* Row(int y) { return bits + static_cast<ptrdiff_t>(topDown ? y : height - 1 - y) * stride; }
    const uint8_t* Row(int y) const {
        return bits + static_cast<ptrdiff_t>(topDown ? y : height - 1 - y) * stride;
    }
    size_t ByteSize() const { return static_cast<size_t>(stride) * static_cast<size_t>(height); }

private:
    std::unique_ptr<uint8_t[]> m_storage;
};

constexpr int kMaxSurfaceSide = 16384;

class Font;

enum DeviceLayout : uint32_t {
    LAYOUT_LTR = 0,
    LAYOUT_RTL = 1,  // lines start at the right edge of their rectangle
};

// A drawing context: the surface drawn into, the font used for text and the text colour.
class DeviceContext {
public:
    explicit DeviceContext(Surface* surface = nullptr) : m_surface(surface) {}

    // Each returns what was selected before.
    Surface* SelectSurface(Surface* surface);
    Font* SelectFont(Font* font);

    Surface* GetSurface() const { return m_surface; }
    Font* GetFont() const { return m_font; }
    uint32_t GetLayout() const { return m_layout; }
    void SetLayout(uint32_t layout) { m_layout = layout; }
    // Colours as 0x00BBGGRR.
    void SetTextColor(uint32_t colour) { m_textColour = colour; }
    uint32_t GetTextColor() const { return m_textColour; }

private:
    Surface* m_surface;
    Font* m_font = nullptr;
    uint32_t m_layout = LAYOUT_LTR;
    uint32_t m_textColour = 0;
};

struct BlendFunction {
    uint8_t constantAlpha = 255;
    // The source's fourth byte is a premultiplied alpha (32-bit sources only; others count as opaque).
    bool sourceAlpha = true;
};

// Blends the source rectangle over the destination rectangle of dest's surface (source over, premultiplied),
// stretching with the nearest pixel when the sizes differ; clipped to the destination surface. False, with
// nothing drawn, when dest has no surface, a size is not positive, or the source rectangle is not inside the
// source surface.
bool AlphaBlend(DeviceContext& dest, int dx, int dy, int dw, int dh, const Surface& source, int sx, int sy,
                int sw, int sh, BlendFunction blend);

// Makes the font in these bytes (TrueType or OpenType) available to this process under its own family name
// and, when given, under `family` too. The bytes are copied. False when they hold no font.
bool AddFontMemResource(const void* data, size_t size, const std::string& family = "");
// True when a face of this family (without regard to case) is registered or installed on the system.
bool IsFontFamilyInstalled(const std::string& family);
// A font of the family whose character height is `pixelHeight` pixels, with fallback faces for characters
// it lacks; an unknown family gets the system's substitute, as the system would. Null only when no font at
// all can be loaded. Fonts live until the process ends.
Font* CreateFont(int pixelHeight, int weight, const std::string& family);
// The character height a font was made for.
int FontPixelHeight(const Font* font);
// How many characters asked of a font so far had a glyph in no face, the fallbacks included (each counted
// once per font).
uint64_t MissingGlyphCount();

enum DrawTextFlags : uint32_t {
    DT_TOP = 0,
    DT_CENTER = 0x1,
    DT_VCENTER = 0x4,
    DT_WORDBREAK = 0x10,
    DT_SINGLELINE = 0x20,
    DT_NOCLIP = 0x100,
    DT_CALCRECT = 0x400,
    DT_PATH_ELLIPSIS = 0x4000,
};

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// Draws UTF-16 text in the context's font and text colour into the rectangle: lines broken at line feeds
// (unless DT_SINGLELINE) and, with DT_WORDBREAK, where a word would pass the right edge; aligned left (right
// in a right-to-left layout) or centred; a single line centred vertically with DT_VCENTER; a line that does
// not fit shortened in its middle with "..." under DT_PATH_ELLIPSIS. Glyph coverage blends the text colour
// over the surface; the alpha bytes are left as they are. Clipped to the rectangle unless DT_NOCLIP. With
// DT_CALCRECT nothing is drawn and the rectangle's right and bottom are set to what the text needs. Returns
// the height of the text.
int DrawText(DeviceContext& dc, const std::u16string& text, Rect* rect, uint32_t flags);

// Writes the surface as an 8-bit RGBA PNG (colour un-premultiplied for 32-bit surfaces). False on failure.
bool SavePng(const Surface& surface, const std::string& path);

}  // namespace platform
