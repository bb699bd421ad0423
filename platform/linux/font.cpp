// Installed font families through fontconfig, which is also where the text drawing finds fallback glyphs.
#include "platform/font.h"

#include <fontconfig/fontconfig.h>

#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_FONT_LEAK_SUPPRESSION 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_FONT_LEAK_SUPPRESSION 1
#endif
#endif

#ifdef VORN_FONT_LEAK_SUPPRESSION
// Debian 12's fontconfig loses a few blocks while it parses its configuration files, once per process;
// the leak checker would fail every program that asks for a font.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace platform {

bool IsFontInstalled(const char* faceName) {
    if (!faceName || !*faceName) return false;
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = FcInit() == FcTrue; });
    if (!ready) return false;

    // A pattern with only the family lists the fonts that carry that family name (fontconfig compares
    // family names without regard to case), not the nearest substitutes that matching would give.
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    bool found = false;
    if (pattern && objects &&
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(faceName)) == FcTrue) {
        FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
        found = fonts && fonts->nfont > 0;
        if (fonts) FcFontSetDestroy(fonts);
    }
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    return found;
}

}  // namespace platform
