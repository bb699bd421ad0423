// A full redraw of the 496 x 176 window with the built-in bootstrap screen: the surface cleared, then the
// frame, the window buttons, the progress bar with its lead and the status text, as the window draws them.
// The goal is under 1 ms per frame.
#include <benchmark/benchmark.h>

#include <string>

#include "ui/ScreenLoader.h"

namespace {

void FullRedraw(benchmark::State& state) {
    if (!ui::RegisterEmbeddedFont()) {
        state.SkipWithError("the embedded font is missing");
        return;
    }
    ui::TextResolver = [](const std::string& key) { return key; };
    ui::AssetResolver = [](const std::string& name) { return name; };
    auto screen = ui::LoadScreen("bootstrap");
    if (screen->elements.size() < 5) {
        state.SkipWithError("the bootstrap screen did not load");
        return;
    }
    auto* bar = dynamic_cast<ui::Progress*>(screen->FindElement("bootstrap_progress"));
    dynamic_cast<ui::Label*>(screen->FindElement("bootstrap_text"))->textKey =
        "Downloading 12.4 MB of 48.0 MB...";
    for (auto& element : screen->elements) element->RefreshText();
    platform::DeviceContext screenDc;
    ui::Bitmap window(screenDc, 496, 176);
    platform::DeviceContext dc(window.handle());
    double progress = 0;
    for (auto _ : state) {
        window.Clear();
        bar->percent = progress;
        screen->Draw(dc);
        progress = progress >= 1 ? 0 : progress + 0.01;
        benchmark::DoNotOptimize(window.handle()->bits);
    }
    state.counters["goal_ms"] = 1.0;
}

}  // namespace

BENCHMARK(FullRedraw)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
