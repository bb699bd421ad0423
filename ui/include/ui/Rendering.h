// The drawing layer under the widget toolkit: off-screen bitmaps, image blending with per-pixel alpha, fonts
// made on demand and cached, and coloured anti-aliased text drawn through a white-on-black scratch bitmap.
//
// Drawing and the font cache belong to the UI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/drawing.h"

namespace ui {

using ImageHandle = const platform::Surface*;  // owned by the image cache or the caller, never by a widget

// A 32-bit bottom-up surface used off-screen.
class Bitmap {
public:
    // A failed creation leaves a null handle.
    Bitmap(platform::DeviceContext& dc, int width, int height);
    virtual ~Bitmap() = default;

    // Blends the whole bitmap at its own size, with per-pixel alpha only for 32 bits per pixel.
    virtual void Draw(platform::DeviceContext& dest, int x, int y, uint8_t alpha);
    // Blends a source rectangle into a destination rectangle, stretching when the sizes differ.
    virtual void DrawPart(platform::DeviceContext& dest, int dx, int dy, int dw, int dh, int sx, int sy,
                          int sw, int sh, uint8_t alpha);
    virtual void DrawStretched(platform::DeviceContext& dest, int dx, int dy, int dw, int dh, uint8_t alpha);
    virtual void DrawAt(platform::DeviceContext& dest, int x, int y, uint8_t alpha);

    // Zeroes every pixel byte.
    void Clear();

    platform::Surface* handle() const { return m_surface.get(); }
    int Width() const { return m_surface ? m_surface->width : 0; }
    int Height() const { return m_surface ? m_surface->height : 0; }

private:
    std::unique_ptr<platform::Surface> m_surface;
};

// base plus DT_SINGLELINE, DT_CENTER, DT_VCENTER and DT_PATH_ELLIPSIS for layout[0..3]; the rest ignored.
//   GetTextLayoutFlags(0, {true, false, true}) => DT_SINGLELINE | DT_VCENTER
//   GetTextLayoutFlags(7, {})                 => 7
uint32_t GetTextLayoutFlags(uint32_t base, const std::vector<bool>& layout);

// The cached font of the face at the absolute size (a character height in whole pixels), keyed
// "<face>-<size as %f>-normal": 13 and -13 share one; 13.7 has its own key but a 13-pixel font.
platform::Font* GetFont(const char* face, float size);
// The key GetFont files a font under.
std::string FontKey(const char* face, float size);

// True when a face of the family is registered by the program or installed on the system. Faces longer than
// 31 UTF-16 characters cannot be named and are never installed.
bool IsFontInstalled(const char* face);

// Blends the image's source rectangle into the destination rectangle (every float truncated toward zero),
// stretching when they differ. A source rectangle outside the image draws nothing; so does a null image.
void BlendImage(platform::DeviceContext& dest, ImageHandle image, float dx, float dy, float dw, float dh,
                float sx, float sy, float sw, float sh, uint8_t alpha);
// The image's top-left w x h pixels at (x, y), never scaled, fully opaque.
void DrawImage(platform::DeviceContext& dest, ImageHandle image, float x, float y, float w, float h);

// colour: red, green, blue, alpha from 0 to 1; rect: x, y, width, height.
void DrawLabelText(platform::DeviceContext& dest, const char* text, const char* face, const float colour[4],
                   const float rect[4], const std::vector<bool>& layout, float size);
// The same with an icon after the text's end, placed by iconBox (x and y offsets, width, height).
void DrawLabelTextWithIcon(platform::DeviceContext& dest, const char* text, const char* face,
                           const float colour[4], const float rect[4], const std::vector<bool>& layout,
                           float size, ImageHandle icon, const float iconBox[4]);
void RenderText(platform::DeviceContext& dest, const std::u16string& text, platform::Font* font,
                const float colour[4], const float rect[4], const std::vector<bool>& layout, ImageHandle icon,
                const float* iconBox);

// out = the bytes of the program's resource key + ".json" of type "JSON"; empty when there is none.
void LoadJsonResource(const char* key, std::string& out);
// The program's PNG resource of that name (case ignored), decoded once and kept for the run; null when
// there is no such resource (not kept, so a later call looks again) or it does not decode (kept). Any
// thread may call it.
ImageHandle GetImage(const char* name);
// Makes the embedded font "QuillmarReg.ttf" available under the family "Quillmar"; false without it.
bool RegisterEmbeddedFont();

// UTF-8 to UTF-16, invalid sequences as U+FFFD.
std::u16string Utf16Of(const char* text);

}  // namespace ui
