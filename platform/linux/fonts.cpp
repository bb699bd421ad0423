// Fonts and text of the software drawing layer: FreeType faces from memory or from the files the system's
// font configuration names, fallback faces per character, and the line layout of DrawText.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/ascii.h"
#include "platform/drawing.h"

namespace platform {
namespace {

// Where a face comes from: bytes registered by the program, or a file of the system.
struct FaceSource {
    // Set for a registered font and null for a system file, in which case path is used. FreeType
    // reads from these bytes as long as a face is open on them, so they must outlive it; the
    // registry's memoryFaces entry keeps them alive.
    std::shared_ptr<std::vector<uint8_t>> bytes;
    std::string path;
    // Which face to take from a file that holds several.
    int index = 0;
    bool operator<(const FaceSource& other) const {
        // Compares the pointers and not the contents, so the same font data registered twice gives
        // two different sources.
        if (bytes != other.bytes) return bytes < other.bytes;
        if (path != other.path) return path < other.path;
        return index < other.index;
    }
};

// A rendered character: one coverage byte per pixel, rows packed without padding. left and top
// lead from the pen position on the baseline to the bitmap's upper left corner, with top counted
// upwards. The all-zero default draws nothing and takes no width.
struct Glyph {
    int width = 0;
    int rows = 0;
    int left = 0;
    int top = 0;
    int advance = 0;
    std::vector<uint8_t> coverage;
};

}  // namespace

// A face at one pixel size with the fallback faces it has needed so far. Used on one thread at a time.
class Font {
public:
    int pixelHeight = 0;
    int ascender = 0;
    int lineHeight = 0;
    FT_Face primary = nullptr;
    // Holds null for a source that failed to open, so it is not tried again for each character.
    std::map<FaceSource, FT_Face> fallbacks;
    // GetGlyph hands out references into this map; they survive later insertions because
    // unordered_map does not move its elements.
    std::unordered_map<char32_t, Glyph> glyphs;

    ~Font();
    const Glyph& GetGlyph(char32_t c);
};

namespace {

// The process's FreeType library, the registered faces and everything that outlives a drawing call.
struct Registry {
    // Taken around face opening and around uses of memoryFaces, fallbackFor and fonts. The glyph
    // caches inside a Font are not covered by it, hence the one-thread rule for Font.
    std::mutex lock;
    FT_Library library = nullptr;
    std::vector<std::pair<std::string, FaceSource>> memoryFaces;  // lower-case family, source
    // Failed searches are kept too, so a character that no system font has costs one fontconfig
    // query per process.
    std::map<char32_t, std::pair<bool, FaceSource>> fallbackFor;  // per character: found, where
    // Owns the fonts whose bare pointers CreateFont returns; they stay valid until the registry is
    // destroyed.
    std::vector<std::unique_ptr<Font>> fonts;
    // Atomic because MissingGlyphCount reads it without the lock.
    std::atomic<uint64_t> missing{0};

    Registry() {
        if (FT_Init_FreeType(&library) != 0) library = nullptr;
        FcInit();
    }
    ~Registry() {
        // The fonts go first: their destructors call FT_Done_Face, and FT_Done_FreeType would
        // already have freed those faces.
        fonts.clear();
        if (library != nullptr) FT_Done_FreeType(library);
        FcFini();  // the configuration FcInit loaded
    }

    // Callers hold the lock, as FreeType wants the opening of faces on one library serialised. The
    // caller owns the returned face, already set to the pixel size; null means that the library,
    // the source or the size failed.
    FT_Face Open(const FaceSource& source, int pixelHeight) {
        if (library == nullptr) return nullptr;
        FT_Face face = nullptr;
        const FT_Error error =
            source.bytes ? FT_New_Memory_Face(library, source.bytes->data(),
                                              static_cast<FT_Long>(source.bytes->size()), source.index, &face)
                         : FT_New_Face(library, source.path.c_str(), source.index, &face);
        if (error != 0) return nullptr;
        // A width of 0 means the same as the height. A font with nothing but fixed bitmap sizes
        // may refuse, and the face must then be closed here.
        if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelHeight)) != 0) {
            FT_Done_Face(face);
            return nullptr;
        }
        return face;
    }
};

// A static local is built once, on first use, even when several threads arrive together.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

// The system's best file for a family (or its substitute), or for a character when `c` is non-zero.
bool FindSystemFace(const std::string& family, char32_t c, FaceSource* out) {
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) return false;
    if (!family.empty())
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcCharSet* wanted = nullptr;
    if (c != 0) {
        wanted = FcCharSetCreate();
        FcCharSetAddChar(wanted, c);
        FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    }
    // fontconfig expects both substitution steps before a match; they apply the configured aliases
    // and fill in defaults.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    bool found = false;
    if (match != nullptr) {
        FcChar8* file = nullptr;
        int index = 0;
        FcCharSet* has = nullptr;
        // FcFontMatch returns the nearest font even when it lacks the character, so coverage is
        // checked before the file is accepted.
        const bool covers = c == 0 || (FcPatternGetCharSet(match, FC_CHARSET, 0, &has) == FcResultMatch &&
                                       FcCharSetHasChar(has, c));
        if (covers && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
            FcPatternGetInteger(match, FC_INDEX, 0, &index);
            // file points into match, so the path is copied before the pattern is destroyed.
            out->path = reinterpret_cast<const char*>(file);
            out->index = index;
            found = true;
        }
        FcPatternDestroy(match);
    }
    // The pattern keeps its own reference to the set, so the one created here is released
    // separately.
    if (wanted != nullptr) FcCharSetDestroy(wanted);
    FcPatternDestroy(pattern);
    return found;
}

// Draws one glyph of the face at its current size. A glyph that fails to load comes back empty
// with no advance.
Glyph Render(FT_Face face, FT_UInt index) {
    Glyph glyph;
    if (FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) return glyph;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    // FreeType counts in 1/64 pixel, and adding 32 rounds to the nearest: 600 (9.375 pixels) gives
    // 9, 620 (9.69) gives 10.
    glyph.advance = static_cast<int>((slot->advance.x + 32) >> 6);
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    // Other bitmap formats are not drawn, but the advance is already set, so the text after them
    // keeps its place.
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) return glyph;
    glyph.width = static_cast<int>(bitmap.width);
    glyph.rows = static_cast<int>(bitmap.rows);
    glyph.coverage.resize(static_cast<size_t>(glyph.width) * static_cast<size_t>(glyph.rows));
    // Rows are copied one by one because the bitmap's pitch can differ from its width.
    for (int y = 0; y < glyph.rows; ++y)
        std::memcpy(&glyph.coverage[static_cast<size_t>(y) * glyph.width], bitmap.buffer + y * bitmap.pitch,
                    static_cast<size_t>(glyph.width));
    return glyph;
}

}  // namespace

Font::~Font() {
    for (auto& [source, face] : fallbacks)
        if (face != nullptr) FT_Done_Face(face);
    if (primary != nullptr) FT_Done_Face(primary);
}

// Looks in this font's cache, then in the primary face, then in a fallback face, and caches
// whatever comes out, so each character is resolved and rendered once per font. The returned
// reference lives as long as the font.
const Glyph& Font::GetGlyph(char32_t c) {
    auto cached = glyphs.find(c);
    if (cached != glyphs.end()) return cached->second;
    if (c < 0x20) return glyphs.emplace(c, Glyph{}).first->second;  // control characters draw nothing
    FT_Face face = primary;
    FT_UInt index = FT_Get_Char_Index(primary, c);
    if (index == 0) {
        Registry& registry = TheRegistry();
        // Taken only when the primary face lacks the character. It guards the shared search
        // results and the opening of a fallback face.
        std::lock_guard<std::mutex> hold(registry.lock);
        auto known = registry.fallbackFor.find(c);
        if (known == registry.fallbackFor.end()) {
            FaceSource source;
            // An empty family leaves the choice to fontconfig, with the character as the
            // requirement. The answer does not depend on size and is shared by all fonts, whereas
            // opened faces carry a pixel size and belong to one Font.
            const bool found = FindSystemFace("", c, &source);
            known = registry.fallbackFor.emplace(c, std::make_pair(found, source)).first;
        }
        if (known->second.first) {
            auto open = fallbacks.find(known->second.second);
            if (open == fallbacks.end())
                open =
                    fallbacks.emplace(known->second.second, registry.Open(known->second.second, pixelHeight))
                        .first;
            // fontconfig's statement of coverage is checked against the opened face, whose own
            // character map decides.
            if (open->second != nullptr && FT_Get_Char_Index(open->second, c) != 0) {
                face = open->second;
                index = FT_Get_Char_Index(face, c);
            }
        }
        // Index 0 is the face's missing-glyph shape, which the primary face then draws. As the
        // result is cached, a character is counted once per font and not once per drawing.
        if (index == 0) registry.missing.fetch_add(1, std::memory_order_relaxed);
    }
    return glyphs.emplace(c, Render(face, index)).first->second;
}

// Opens the data once to prove that FreeType can read it and to learn its family name, then
// registers it under that name and under the caller's, where not empty. Data that cannot be opened
// registers nothing and returns false.
bool AddFontMemResource(const void* data, size_t size, const std::string& family) {
    if (data == nullptr || size == 0) return false;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    FaceSource source;
    // A copy, because faces opened later read from it after the caller's buffer may be gone. Both
    // entries below share the one copy.
    source.bytes = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(data),
                                                          static_cast<const uint8_t*>(data) + size);
    // The size is arbitrary here, since this face is closed again before returning.
    FT_Face face = registry.Open(source, 16);
    if (face == nullptr) return false;
    const std::string own = face->family_name != nullptr ? face->family_name : "";
    FT_Done_Face(face);
    if (!own.empty()) registry.memoryFaces.emplace_back(LowerAscii(own), source);
    if (!family.empty()) registry.memoryFaces.emplace_back(LowerAscii(family), source);
    return true;
}

// Asks the registered faces first, ignoring ASCII case, then fontconfig.
bool IsFontFamilyInstalled(const std::string& family) {
    if (family.empty()) return false;
    Registry& registry = TheRegistry();
    {
        // The lock covers the registered list alone and is released before the fontconfig query.
        std::lock_guard<std::mutex> hold(registry.lock);
        for (const auto& [name, source] : registry.memoryFaces)
            if (name == LowerAscii(family)) return true;
    }
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    bool installed = false;
    if (pattern != nullptr && objects != nullptr) {
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        // FcFontList gives fonts that really carry the name, whereas the matching in
        // FindSystemFace accepts a substitute. CreateFont may therefore succeed for a family
        // reported as absent here.
        if (FcFontSet* set = FcFontList(nullptr, pattern, objects)) {
            installed = set->nfont > 0;
            FcFontSetDestroy(set);
        }
    }
    if (objects != nullptr) FcObjectSetDestroy(objects);
    if (pattern != nullptr) FcPatternDestroy(pattern);
    return installed;
}

// Prefers a registered face to a system one and returns null when no face can be found or opened.
// Each call makes a new font that the registry keeps until it is destroyed, so callers should hold
// on to the pointer instead of asking again for each drawing; they must not delete it.
Font* CreateFont(int pixelHeight, int weight, const std::string& family) {
    (void)weight;  // one weight is drawn: the regular face of the family
    // Zero and negative heights become 12, and the next line caps large ones at 1024.
    if (pixelHeight <= 0) pixelHeight = 12;
    if (pixelHeight > 1024) pixelHeight = 1024;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    FaceSource source;
    bool found = false;
    // The first match wins, so for equal names the earlier registration is used.
    for (const auto& [name, registered] : registry.memoryFaces)
        if (name == LowerAscii(family)) {
            source = registered;
            found = true;
            break;
        }
    if (!found) found = FindSystemFace(family, 0, &source);
    if (!found) return nullptr;
    auto font = std::make_unique<Font>();
    font->pixelHeight = pixelHeight;
    font->primary = registry.Open(source, pixelHeight);
    if (font->primary == nullptr) return nullptr;
    const FT_Size_Metrics& metrics = font->primary->size->metrics;
    // Rounded from 1/64 pixel as in Render.
    font->ascender = static_cast<int>((metrics.ascender + 32) >> 6);
    font->lineHeight = static_cast<int>((metrics.height + 32) >> 6);
    // A face without a usable line height would otherwise stack all lines on top of each other.
    if (font->lineHeight <= 0) font->lineHeight = pixelHeight;
    registry.fonts.push_back(std::move(font));
    // The vector may move its unique_ptr elements as it grows, but the Font itself stays where it
    // is.
    return registry.fonts.back().get();
}

int FontPixelHeight(const Font* font) { return font != nullptr ? font->pixelHeight : 0; }

uint64_t MissingGlyphCount() { return TheRegistry().missing.load(std::memory_order_relaxed); }

namespace {

// Turns UTF-16 into one element per character, so that measuring and breaking lines cannot split a
// surrogate pair.
std::u32string Decode(const std::u16string& text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            out.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // A surrogate without its partner becomes the replacement character, and decoding goes
            // on with the next unit.
            out.push_back(0xFFFD);
        } else {
            out.push_back(u);
        }
    }
    return out;
}

// Scripts written without spaces may break between any two of their characters.
bool BreaksAnywhere(char32_t c) { return c >= 0x2E80 && c <= 0xFFEF && !(c >= 0xFB00 && c <= 0xFDFF); }

// Sums the advances without kerning, just as DrawText moves the pen, so measured and drawn widths
// agree. Measuring renders and caches the glyphs.
int Width(Font* font, const std::u32string& line) {
    int width = 0;
    for (char32_t c : line) width += font->GetGlyph(c).advance;
    return width;
}

// Greedy breaking of one paragraph at spaces, between characters of spaceless scripts, and inside a word that
// no line can hold.
void Wrap(Font* font, const std::u32string& paragraph, int maxWidth, std::vector<std::u32string>* lines) {
    // Finished lines are appended to lines, which may already hold those of earlier paragraphs.
    std::u32string line;
    size_t i = 0;
    while (i < paragraph.size()) {
        // The next piece: a run of spaces, one character of a spaceless script, or a word.
        size_t end = i + 1;
        if (paragraph[i] == U' ') {
            while (end < paragraph.size() && paragraph[end] == U' ') ++end;
        } else if (!BreaksAnywhere(paragraph[i])) {
            while (end < paragraph.size() && paragraph[end] != U' ' && !BreaksAnywhere(paragraph[end])) ++end;
            // A word wider than a whole line (a long path) is broken where a line is full.
            if (Width(font, paragraph.substr(i, end - i)) > maxWidth) {
                // Starts with one character already taken, so i moves on even when maxWidth is
                // smaller than a single character; without that the outer loop would not end.
                size_t fit = i + 1;
                while (fit < end && Width(font, paragraph.substr(i, fit + 1 - i)) <= maxWidth) ++fit;
                // The rest of the word becomes the next piece and is cut again if it is still too
                // wide.
                end = fit;
            }
        }
        const std::u32string piece = paragraph.substr(i, end - i);
        // A run of spaces does not start a new line: it may hang over the edge and is trimmed when
        // the line is finished. With a width for 5 equal characters, "ab cde" measures 6 and
        // breaks into "ab" and "cde".
        if (!line.empty() && piece[0] != U' ' && Width(font, line + piece) > maxWidth) {
            while (!line.empty() && line.back() == U' ') line.pop_back();
            lines->push_back(line);
            line.clear();
        }
        // Spaces that would open a line are dropped once lines has an entry; before that they
        // stay, which keeps an indent at the very start of the text.
        if (!(line.empty() && piece[0] == U' ' && !lines->empty())) line += piece;
        i = end;
    }
    while (!line.empty() && line.back() == U' ') line.pop_back();
    // Runs for an empty paragraph too, so a blank line in the text keeps its height.
    lines->push_back(line);
}

// Keeps the line's end (from its last path separator) and as much of its start as fits around "...".
std::u32string PathEllipsis(Font* font, const std::u32string& line, int maxWidth) {
    if (Width(font, line) <= maxWidth) return line;
    const size_t separator = line.find_last_of(U"\\/");
    // The tail starts with the separator: "C:\dir\file.txt" splits into "C:\dir" and "\file.txt"
    // and may end up as "C:\d...\file.txt". Without a separator the whole line is head and loses
    // characters from its end. The tail is shortened from its start after the head is used up, and
    // "..." remains even if it is too wide itself.
    std::u32string tail = separator == std::u32string::npos ? std::u32string() : line.substr(separator);
    std::u32string head = line.substr(0, separator == std::u32string::npos ? line.size() : separator);
    const std::u32string dots = U"...";
    while (!head.empty() && Width(font, head + dots + tail) > maxWidth) head.pop_back();
    while (!tail.empty() && Width(font, head + dots + tail) > maxWidth) tail.erase(0, 1);
    return head + dots + tail;
}

// Blends the colour into the surface with the coverage as weight. The clip must lie within the
// surface, because pixels are tested against nothing else. The fourth byte of a 32-bit pixel is
// left unchanged.
void DrawGlyph(Surface& surface, const Glyph& glyph, int x, int y, const Rect& clip, uint32_t colour) {
    const int bytesPerPixel = surface.bitCount / 8;
    // The colour has red in its low byte and the surface stores blue first: 0xFF8040 gives blue
    // FF, green 80, red 40.
    const uint32_t rgb[3] = {(colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF};  // b, g, r
    for (int row = 0; row < glyph.rows; ++row) {
        const int py = y + row;
        if (py < clip.top || py >= clip.bottom) continue;
        uint8_t* out = surface.Row(py);
        for (int col = 0; col < glyph.width; ++col) {
            const int px = x + col;
            if (px < clip.left || px >= clip.right) continue;
            const uint32_t c = glyph.coverage[static_cast<size_t>(row) * glyph.width + col];
            if (c == 0) continue;
            uint8_t* pixel = out + px * bytesPerPixel;
            for (int k = 0; k < 3; ++k) {
                // Signed, as the step may go down: from 200 towards 0 at coverage 128 it is -25600
                // / 255 = -100, which leaves 100. Full coverage gives the colour exactly.
                const int old = pixel[k];
                pixel[k] = static_cast<uint8_t>(
                    old + ((static_cast<int>(rgb[k]) - old) * static_cast<int>(c)) / 255);
            }
        }
    }
}

}  // namespace

// Decodes the text, splits it into lines, shortens them if asked, then either measures or draws.
// Returns the height of all lines, including parts that the clip hides, or 0 without a rectangle
// or font. rect is changed only with DT_CALCRECT, and nothing is drawn in that case.
int DrawText(DeviceContext& dc, const std::u16string& text, Rect* rect, uint32_t flags) {
    if (rect == nullptr) return 0;
    Font* font = dc.GetFont();
    if (font == nullptr) {
        // Made once, on the first call for a context without a font, and shared by later ones; a
        // failure is remembered as null.
        static Font* fallback = CreateFont(12, 400, "sans-serif");
        font = fallback;
    }
    if (font == nullptr) return 0;
    const int maxWidth = rect->right - rect->left;
    std::u32string all = Decode(text);
    std::vector<std::u32string> lines;
    // Line breaks and tabs become spaces, and DT_WORDBREAK has no effect in this branch.
    if (flags & DT_SINGLELINE) {
        for (char32_t& c : all)
            if (c == U'\r' || c == U'\n' || c == U'\t') c = U' ';
        lines.push_back(all);
    } else {
        std::u32string paragraph;
        // Runs one step past the last character to finish the last paragraph. "a\nb" gives two
        // lines, and "a\n" gives "a" and an empty one.
        for (size_t i = 0; i <= all.size(); ++i) {
            if (i == all.size() || all[i] == U'\n') {
                if (flags & DT_WORDBREAK)
                    Wrap(font, paragraph, maxWidth, &lines);
                else
                    lines.push_back(paragraph);
                paragraph.clear();
            } else if (all[i] != U'\r') {
                // Carriage returns are dropped, so CR LF counts as one break, and a tab is one
                // space wide.
                paragraph.push_back(all[i] == U'\t' ? U' ' : all[i]);
            }
        }
    }
    if (flags & DT_PATH_ELLIPSIS)
        for (auto& line : lines) line = PathEllipsis(font, line, maxWidth);

    const int height = static_cast<int>(lines.size()) * font->lineHeight;
    if (flags & DT_CALCRECT) {
        int widest = 0;
        for (const auto& line : lines) widest = std::max(widest, Width(font, line));
        // The left and top edges stay, and the rectangle shrinks or grows to the widest line and
        // the full height.
        rect->right = rect->left + widest;
        rect->bottom = rect->top + height;
        return height;
    }
    Surface* surface = dc.GetSurface();
    if (surface == nullptr) return height;
    // Starts from the surface's bounds, so even DT_NOCLIP cannot draw outside the pixel memory.
    Rect clip{0, 0, surface->width, surface->height};
    if (!(flags & DT_NOCLIP)) {
        clip.left = std::max(clip.left, rect->left);
        clip.top = std::max(clip.top, rect->top);
        clip.right = std::min(clip.right, rect->right);
        clip.bottom = std::min(clip.bottom, rect->bottom);
    }
    int top = rect->top;
    // Vertical centring applies to single-line text: a height of 16 in a rectangle from 0 to 40
    // starts at 12. Text taller than the rectangle starts above it.
    if ((flags & DT_SINGLELINE) && (flags & DT_VCENTER))
        top = rect->top + (rect->bottom - rect->top - height) / 2;
    for (const auto& line : lines) {
        const int lineWidth = Width(font, line);
        int x = rect->left;
        // Centring takes precedence over the right-to-left layout, which here just moves the line
        // to the right edge; characters are still placed from left to right in string order. A
        // line wider than the rectangle sticks out on both sides when centred.
        if (flags & DT_CENTER)
            x = rect->left + (maxWidth - lineWidth) / 2;
        else if (dc.GetLayout() & LAYOUT_RTL)
            x = rect->right - lineWidth;
        // Rows count downwards while glyph.top counts upwards from the baseline, so it is
        // subtracted below: baseline 20 and top 9 start the bitmap at row 11.
        const int baseline = top + font->ascender;
        for (char32_t c : line) {
            const Glyph& glyph = font->GetGlyph(c);
            DrawGlyph(*surface, glyph, x + glyph.left, baseline - glyph.top, clip, dc.GetTextColor());
            x += glyph.advance;
        }
        top += font->lineHeight;
    }
    return height;
}

}  // namespace platform
