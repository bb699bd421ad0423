// A full redraw of the 496 x 176 window with the bootstrap screen's layers: the surface cleared, the
// background, the window buttons, the small progress bar with its glow and two lines of text. The goal is
// under 1 ms per frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "ui/Rendering.h"

namespace {

std::unique_ptr<platform::Surface> Picture(int w, int h, uint8_t alpha) {
    auto s = platform::Surface::Create(w, h, 32, true);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = s->Row(y) + x * 4;
            p[0] = static_cast<uint8_t>(x * alpha / 255 % (alpha + 1));
            p[1] = static_cast<uint8_t>(y * alpha / 255 % (alpha + 1));
            p[2] = static_cast<uint8_t>(alpha / 2);
            p[3] = alpha;
        }
    return s;
}

void FullRedraw(benchmark::State& state) {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    const std::string font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!platform::AddFontMemResource(font.data(), font.size(), "Quillmar")) {
        state.SkipWithError("DejaVuSans.ttf is missing");
        return;
    }
    auto background = Picture(408, 108, 230), close = Picture(21, 19, 255), minimize = Picture(21, 19, 255);
    auto empty = Picture(362, 22, 200), full = Picture(362, 22, 255), lead = Picture(60, 28, 128);
    platform::DeviceContext screen;
    ui::Bitmap window(screen, 496, 176);
    platform::DeviceContext dc(window.handle());
    const float white[4] = {1, 1, 1, 1}, grey[4] = {0.7f, 0.7f, 0.7f, 1};
    const float title[4] = {60, 50, 376, 20}, status[4] = {60, 110, 376, 16};
    float progress = 0;
    for (auto _ : state) {
        window.Clear();
        ui::DrawImage(dc, background.get(), 44, 34, 408, 108);
        ui::DrawImage(dc, minimize.get(), 404, 40, 21, 19);
        ui::DrawImage(dc, close.get(), 425, 40, 21, 19);
        ui::DrawImage(dc, empty.get(), 67, 86, 362, 22);
        const float fill = 362 * progress;
        if (fill >= 1) ui::BlendImage(dc, full.get(), 67, 86, fill, 22, 0, 0, fill, 22, 255);
        ui::DrawImage(dc, lead.get(), 67 + fill - 30, 83, 60, 28);
        ui::DrawLabelText(dc, "Updating Thornvale Setup", "Quillmar", white, title, {true, true, true}, 16);
        ui::DrawLabelText(dc, "Downloading 12.4 MB of 48.0 MB...", "Quillmar", grey, status,
                          {true, true, true}, 12);
        progress = progress >= 1 ? 0 : progress + 0.01f;
        benchmark::DoNotOptimize(window.handle()->bits);
    }
    state.counters["goal_ms"] = 1.0;
}

}  // namespace

BENCHMARK(FullRedraw)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
