// The downloader as a program of its own, for timing it as a whole process beside curl:
//   downloader_fetch SERVER_URL PATH
// fetches PATH from the server into a sink that counts the bytes, and prints their number.
#include <cstdio>
#include <exception>

#include "downloader_on_thread.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: downloader_fetch SERVER_URL PATH\n");
        return 2;
    }
    try {
        benchdl::NullSink sink;
        sink.AddRef();
        {
            benchdl::DownloaderOnThread d(argv[1]);
            d.Start(argv[2], sink);
            sink.Wait(1);
        }
        std::printf("%llu\n", static_cast<unsigned long long>(sink.bytes.load()));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "downloader_fetch: %s\n", e.what());
        return 1;
    }
}
