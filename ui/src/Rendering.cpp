/*
 * Blends images and text onto device contexts and supplies what they need: fonts, decoded images
 * and other program resources. Text passes from the label functions through Utf16Of and GetFont to
 * RenderText, which draws it on a shared scratch bitmap, turns the result into premultiplied
 * colour and blends that onto the destination. Fonts, images and the scratch bitmap live in
 * function statics and outlast each call. Only the image cache has a lock, so the other two rely
 * on being used from a single thread.
 */
#include "ui/Rendering.h"

#include <cstring>
#include <map>
#include <mutex>

#include "base/String.h"
#include "platform/resource.h"
#include "ui/PngLoader.h"

namespace ui {

using platform::DeviceContext;

Bitmap::Bitmap(DeviceContext&, int width, int height)
    : m_surface(platform::Surface::Create(width, height, 32, /*topDown=*/false)) {}

void Bitmap::Draw(DeviceContext& dest, int x, int y, uint8_t alpha) {
    if (!m_surface) return;
    platform::BlendFunction blend;
    blend.constantAlpha = alpha;
    blend.sourceAlpha = m_surface->bitCount == 32;
    platform::AlphaBlend(dest, x, y, m_surface->width, m_surface->height, *m_surface, 0, 0, m_surface->width,
                         m_surface->height, blend);
}

void Bitmap::DrawPart(DeviceContext& dest, int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh,
                      uint8_t alpha) {
    if (!m_surface) return;
    platform::BlendFunction blend;
    blend.constantAlpha = alpha;
    platform::AlphaBlend(dest, dx, dy, dw, dh, *m_surface, sx, sy, sw, sh, blend);
}

// This and DrawAt both end in the virtual DrawPart, so an override there changes them too, while
// Draw blends on its own. The missing-surface test in DrawPart also covers them.
void Bitmap::DrawStretched(DeviceContext& dest, int dx, int dy, int dw, int dh, uint8_t alpha) {
    DrawPart(dest, dx, dy, dw, dh, 0, 0, Width(), Height(), alpha);
}

void Bitmap::DrawAt(DeviceContext& dest, int x, int y, uint8_t alpha) {
    DrawStretched(dest, x, y, Width(), Height(), alpha);
}

void Bitmap::Clear() {
    if (m_surface) std::memset(m_surface->bits, 0, m_surface->ByteSize());
}

uint32_t GetTextLayoutFlags(uint32_t base, const std::vector<bool>& layout) {
    static constexpr uint32_t kFlags[4] = {platform::DT_SINGLELINE, platform::DT_CENTER, platform::DT_VCENTER,
                                           platform::DT_PATH_ELLIPSIS};
    // Flags are only added: a false entry does not clear a bit already in base.
    for (size_t i = 0; i < layout.size() && i < 4; ++i)
        if (layout[i]) base |= kFlags[i];
    return base;
}

std::string FontKey(const char* face, float size) {
    char key[Quillmar::String::kPrintfBufferSize];
    // The sign is dropped here just as GetFont drops it before making the font. Face "Quillmar" at
    // -13 gives "Quillmar-13.000000-normal", and a null face counts as an empty one.
    const double s = size < 0 ? -static_cast<double>(size) : static_cast<double>(size);
    Quillmar::String::Printf(key, sizeof key, "%s-%f-%s", face != nullptr ? face : "", s, "normal");
    return key;
}

platform::Font* GetFont(const char* face, float size) {
    // Entries are never removed, so callers asking for the same key share one font pointer.
    static std::map<std::string, platform::Font*> cache;
    const std::string key = FontKey(face, size);
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    const float s = size < 0 ? -size : size;
    // A null font is kept too: text drawn with it uses the default font.
    platform::Font* font = platform::CreateFont(static_cast<int>(s), 400, face != nullptr ? face : "");
    cache.emplace(key, font);
    return font;
}

std::u16string Utf16Of(const char* text) {
    if (text == nullptr) return {};
    // UTF-16 never needs more units than UTF-8 needs bytes (four bytes become at most two units),
    // so the byte length plus a terminator is enough room.
    std::vector<uint16_t> wide(std::strlen(text) + 1);
    Quillmar::String::Utf8ToUtf16(wide.data(), wide.size(), text);
    std::u16string out;
    for (size_t i = 0; i < wide.size() && wide[i] != 0; ++i) out.push_back(static_cast<char16_t>(wide[i]));
    return out;
}

bool IsFontInstalled(const char* face) {
    if (face == nullptr) return false;
    // The limit counts UTF-16 units, not bytes: twenty two-byte letters are 40 bytes but only 20
    // units, and pass.
    if (Utf16Of(face).size() > 31) return false;  // longer than a font name may be
    return platform::IsFontFamilyInstalled(face);
}

void BlendImage(DeviceContext& dest, ImageHandle image, float dx, float dy, float dw, float dh, float sx,
                float sy, float sw, float sh, uint8_t alpha) {
    if (image == nullptr) return;
    platform::BlendFunction blend;
    blend.constantAlpha = alpha;
    blend.sourceAlpha = true;
    platform::AlphaBlend(dest, static_cast<int>(dx), static_cast<int>(dy), static_cast<int>(dw),
                         static_cast<int>(dh), *image, static_cast<int>(sx), static_cast<int>(sy),
                         static_cast<int>(sw), static_cast<int>(sh), blend);
}

void DrawImage(DeviceContext& dest, ImageHandle image, float x, float y, float w, float h) {
    BlendImage(dest, image, x, y, w, h, 0, 0, w, h, 255);
}

namespace {

// The process-wide scratch surface of text drawing: grown (to exactly the size asked) when too small.
Bitmap* Scratch(DeviceContext& dc, int w, int h) {
    static std::unique_ptr<Bitmap> scratch;
    // The replacement takes exactly the new size, so one side can shrink: with 200 x 20 held, a
    // request for 100 x 40 leaves 100 x 40. A bitmap whose creation failed has width 0, so the
    // next request tries again.
    if (!scratch || scratch->Width() < w || scratch->Height() < h)
        scratch = std::make_unique<Bitmap>(dc, w, h);
    return scratch->handle() != nullptr ? scratch.get() : nullptr;
}

}  // namespace

void RenderText(DeviceContext& dest, const std::u16string& text, platform::Font* font, const float colour[4],
                const float rect[4], const std::vector<bool>& layout, ImageHandle icon,
                const float* iconBox) {
    DeviceContext memory;
    memory.SetLayout(dest.GetLayout());
    const int w = static_cast<int>(rect[2]), h = static_cast<int>(rect[3]);
    // The size is already truncated, so a rectangle 0.9 pixels wide draws nothing, and its icon is
    // skipped as well.
    if (w < 1 || h < 1) return;
    Bitmap* scratch = Scratch(dest, w, h);
    if (scratch == nullptr) return;
    // The bitmap still holds the recoloured pixels of the previous text; zero means no coverage.
    scratch->Clear();
    memory.SelectSurface(scratch->handle());
    memory.SelectFont(font);
    memory.SetTextColor(0xFFFFFF);
    // The text is laid out at the scratch bitmap's origin; the rectangle's own position matters
    // only when blending.
    platform::Rect box{0, 0, w, h};
    platform::DrawText(memory, text, &box,
                       GetTextLayoutFlags(platform::DT_WORDBREAK | platform::DT_NOCLIP, layout));

    // White coverage becomes premultiplied colour over the whole scratch surface.
    const uint32_t r8 = static_cast<uint32_t>(static_cast<int>(colour[0] * 255)) & 0xFF;
    const uint32_t g8 = static_cast<uint32_t>(static_cast<int>(colour[1] * 255)) & 0xFF;
    const uint32_t b8 = static_cast<uint32_t>(static_cast<int>(colour[2] * 255)) & 0xFF;
    platform::Surface& surface = *scratch->handle();
    for (int y = 0; y < surface.height; ++y) {
        uint8_t* pixel = surface.Row(y);
        for (int x = 0; x < surface.width; ++x, pixel += 4) {
            // One channel is enough because the text was drawn white on black. The shift rounds
            // down, so a colour byte never exceeds the coverage stored as its alpha, as
            // premultiplied pixels require: 255 at coverage 255 gives 254.
            const uint32_t c = pixel[0];
            pixel[0] = static_cast<uint8_t>((b8 * c) >> 8);
            pixel[1] = static_cast<uint8_t>((g8 * c) >> 8);
            pixel[2] = static_cast<uint8_t>((r8 * c) >> 8);
            pixel[3] = static_cast<uint8_t>(c);
        }
    }
    // The colour's own alpha is applied once, as the constant alpha of the blend, so the pixels
    // hold coverage alone.
    const uint8_t alpha = static_cast<uint8_t>(static_cast<int>(colour[3] * 255) & 0xFF);
    platform::BlendFunction blend;
    blend.constantAlpha = alpha;
    platform::AlphaBlend(dest, static_cast<int>(rect[0]), static_cast<int>(rect[1]), w, h, surface, 0, 0, w,
                         h, blend);

    if (icon != nullptr && iconBox != nullptr) {
        // DT_CALCRECT only measures, so nothing more is drawn on the scratch bitmap; of the result
        // only the right edge is used.
        platform::Rect measured{0, 0, w, h};
        platform::DrawText(memory, text, &measured,
                           GetTextLayoutFlags(platform::DT_CALCRECT | platform::DT_WORDBREAK, layout));
        const float tw = static_cast<float>(measured.right);
        // Entry 1 of the layout is centring. Centred text 40 wide in a rectangle 100 wide ends at
        // (40 + 100) / 2 = 70, while left-aligned text ends at 40; the icon's x offset is added to
        // that.
        const float x = layout.size() > 1 && layout[1] ? rect[0] + iconBox[0] + (tw + rect[2]) * 0.5f
                                                       : rect[0] + iconBox[0] + tw;
        // The icon is not scaled and fades with the text, as it shares its alpha.
        BlendImage(dest, icon, x, rect[1] + iconBox[1], iconBox[2], iconBox[3], 0, 0, iconBox[2], iconBox[3],
                   alpha);
    }
}

void DrawLabelText(DeviceContext& dest, const char* text, const char* face, const float colour[4],
                   const float rect[4], const std::vector<bool>& layout, float size) {
    RenderText(dest, Utf16Of(text), GetFont(face, size), colour, rect, layout, nullptr, nullptr);
}

void DrawLabelTextWithIcon(DeviceContext& dest, const char* text, const char* face, const float colour[4],
                           const float rect[4], const std::vector<bool>& layout, float size, ImageHandle icon,
                           const float iconBox[4]) {
    RenderText(dest, Utf16Of(text), GetFont(face, size), colour, rect, layout, icon, iconBox);
}

void LoadJsonResource(const char* key, std::string& out) {
    uint32_t size = 0;
    const std::string name = std::string(key != nullptr ? key : "") + ".json";
    const void* data = platform::LoadResourceData(platform::ProgramModule(), name.c_str(), "JSON", &size);
    // The empty literal gives assign a valid pointer when no data was found.
    out.assign(static_cast<const char*>(data != nullptr ? data : ""), size);
}

ImageHandle GetImage(const char* name) {
    // Entries are never removed, so returned handles stay valid for the run. The lock is held
    // during decoding, so a thread asking for an image that is being decoded waits and then finds
    // it in the map.
    struct Cache {
        std::mutex lock;
        std::map<std::string, std::unique_ptr<platform::Surface>> images;
    };
    static Cache cache;
    const std::string key = name != nullptr ? name : "";
    std::lock_guard<std::mutex> hold(cache.lock);
    auto found = cache.images.find(key);
    if (found != cache.images.end()) return found->second.get();
    uint32_t size = 0;
    const void* data = platform::LoadResourceData(platform::ProgramModule(), key.c_str(), "PNG", &size);
    if (data == nullptr) return nullptr;
    CReadFromBuffer reader(static_cast<const uint8_t*>(data), static_cast<int32_t>(size));
    return cache.images.emplace(key, LoadPng(reader)).first->second.get();
}

// The result is also false when the platform does not accept the font data.
bool RegisterEmbeddedFont() {
    uint32_t size = 0;
    const void* data =
        platform::LoadResourceData(platform::ProgramModule(), "QuillmarReg.ttf", "FONT", &size);
    return data != nullptr && platform::AddFontMemResource(data, size, "Quillmar");
}

}  // namespace ui
