// The window's PNG loader over any bytes: it returns an image or null, never crashes, leaks or reads past
// its input, and an image it returns has the layout its header promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ui/PngLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    ui::CReadFromBuffer reader(data, static_cast<int32_t>(size));
    auto image = ui::LoadPng(reader);
    if (image) {
        const int rowBytes = image->width * image->bitCount / 8;
        if (image->stride < rowBytes || image->stride % 4 != 0) abort();
        if (image->bitCount == 32)
            for (int y = 0; y < image->height; ++y)
                for (int x = 0; x < image->width; ++x) {
                    const uint8_t* p = image->Row(y) + x * 4;
                    if (p[0] > p[3] || p[1] > p[3] || p[2] > p[3]) abort();  // premultiplied
                }
    }
    return 0;
}
