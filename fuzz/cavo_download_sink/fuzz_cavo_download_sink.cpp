// The download sinks under whatever sizes and pieces a server might announce and send: the input is a head
// (request offset and size, announced offsets and sizes) and then pieces of (offset step, length) pairs.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cavo/containerlessupdate_datasink.h"
#include "cavo/containerlessupdate_postwork.h"
#include "cavo/downloadsinkutil.h"
#include "fuzz_input.h"
#include "qmr/atomic_ref_count_base.h"

namespace {

// A small value, or all ones when its top bit is set: the "unknown size" the downloader passes on.
uint64_t SizeOrNone(uint64_t value) { return (value & 0x80000000u) ? ~uint64_t{0} : (value & 0x7FFFFFFFu); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    vtl::DownloadRequest request;
    request.offset = in.Number(2);
    request.size = SizeOrNone(in.Number(4));
    vtl::DownloadInfo info;
    info.downloadId = 1;
    info.downloadOffset = request.offset;
    info.downloadSize = SizeOrNone(in.Number(4));
    info.totalSize = SizeOrNone(in.Number(4));

    auto buffer = qmr::make_intrusive<cavo::DownloadBufferSink>();
    buffer->m_sizeLimit = 1 << 20;
    uint8_t* block = nullptr;
    auto dataSink = qmr::make_intrusive<cavo_ContainerlessUpdate::DownloadDataSink>(nullptr, cavo::Key());
    dataSink->m_memoryLimit = 1 << 20;
    dataSink->m_buffer = &block;
    buffer->Init(1, request);
    dataSink->Init(1, request);
    bool bufferOn = buffer->Begin(1, info);
    bool dataOn = dataSink->Begin(1, info);

    static uint8_t payload[65536];
    uint64_t position = request.offset;
    while (!in.Empty() && (bufferOn || dataOn)) {
        const uint64_t step = in.Number(1);
        const uint32_t length = static_cast<uint32_t>(in.Number(2));
        // Mostly in order, sometimes back or forward.
        position = (step & 0x80) ? position - (step & 0x7F) : position + (step & 0x7F);
        vtl::DownloadContent content;
        content.data = payload;
        content.size = length;
        content.fileOffset = position;
        if (bufferOn) bufferOn = buffer->Content(1, content);
        if (dataOn) dataOn = dataSink->Content(1, content);
        position += length;
    }
    buffer->End(1, vtl::DOWNLOAD_OK);
    dataSink->End(1, vtl::DOWNLOAD_OK);
    bool canceled = false;
    if (dataSink->WaitForCompletion(&canceled) && dataSink->GetDownloadedSize() > 0) {
        uint8_t out[64];
        dataSink->Read(out, 0,
                       static_cast<uint32_t>(std::min<uint64_t>(sizeof out, dataSink->GetDownloadedSize())));
    }
    std::free(block);

    // The same bytes as a name found on disk.
    const std::string name(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    cavo_ContainerlessUpdate::IsTempName(name.c_str());
    return 0;
}
