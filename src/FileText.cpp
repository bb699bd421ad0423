/*
 * Tells files from folders and reads the start of a file into a string through the Quillmar file
 * API; the record opened for a read is closed again whether or not the read works.
 */
#include "FileText.h"

#include "base/File.h"

namespace Bootstrapper {

bool IsFile(const std::string& path) {
    return Quillmar::File::GetFileType(path.c_str()) == Quillmar::File::FILE_TYPE_FILE;
}

bool IsDirectory(const std::string& path) {
    return Quillmar::File::GetFileType(path.c_str()) == Quillmar::File::FILE_TYPE_DIRECTORY;
}

bool ReadFileText(const std::string& path, uint32_t maxBytes, std::string& text) {
    namespace File = Quillmar::File;
    text.clear();
    File::StreamRecord* file = nullptr;
    if (!File::Open(path.c_str(), File::OPEN_MODE_READ | File::OPEN_MODE_SHARE_READ, 0, &file)) return false;
    File::FileInfo info;
    bool read = false;
    if (File::GetFileInfo(file, &info) && info.m_size > 0) {
        // The size is compared before it is narrowed, so a 5 GiB file with a cap of 1 MiB gives
        // 1048576, not a wrapped number.
        const uint32_t size = info.m_size < maxBytes ? static_cast<uint32_t>(info.m_size) : maxBytes;
        text.resize(size);
        uint32_t got = size;
        read = File::ReadAtEx(file, text.data(), 0, &got) && got == size;
        if (!read) text.clear();
    }
    File::Close(file);
    return read;
}

}  // namespace Bootstrapper
