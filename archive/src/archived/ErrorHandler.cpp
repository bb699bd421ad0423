/*
 * Gives archive read and write errors an answer that never repairs anything. Each hook of the
 * error handler hands its own name and the file to one helper, which sets error 104 with a text
 * naming both and returns false. The hooks leave the buffer, offset and size arguments untouched,
 * so a caller gets nothing back but the refusal.
 */
#include "archive/archived/ErrorHandler.h"

#include "archive/archived/ArchiveRecord.h"
#include "archive/iostack/IOStack.h"
#include "base/Error.h"
#include "base/String.h"

namespace Quillmar::Grevo {
namespace {

bool Refuse(const char* operation, const System_Grevo::IOStackFile* file) {
    char name[String::kPrintfBufferSize];
    GetDisplayName(file, name, sizeof(name));
    char text[String::kPrintfBufferSize];
    String::Printf(text, sizeof(text), "'%s' error handler disabled for '%s'.", operation, name);
    Error::SetError(104, text, Error::CATEGORY_ARCHIVE);
    return false;
}

}  // namespace

// Tolerates a null file, so an error can be reported even without a valid handle. A file "b" in an
// archive "a" reads "a # b"; without an archive it is just "b".
void GetDisplayName(const System_Grevo::IOStackFile* file, char* out, uint32_t outSize) {
    if (!file) {
        String::Copy(out, "<invalid handle>", outSize);
    } else if (!file->archive) {
        // A null name becomes empty text here and below, because neither a string copy nor %s may
        // be given a null pointer.
        String::Copy(out, file->name ? file->name : "", outSize);
    } else {
        String::Printf(out, outSize, "%s # %s", file->archive->name ? file->archive->name : "",
                       file->name ? file->name : "");
    }
}

bool GrvErrorHandler::HandleInitSectorTableError(System_Grevo::IOStackFile* file, uint8_t*, int64_t,
                                                 uint32_t) {
    return Refuse("Quillmar::Grevo::GrvErrorHandler::HandleInitSectorTableError", file);
}

bool GrvErrorHandler::HandleReadChecksumError(System_Grevo::IOStackFile* file) {
    return Refuse("Quillmar::Grevo::GrvErrorHandler::HandleReadChecksumError", file);
}

bool GrvErrorHandler::HandleReadGRVFileError(System_Grevo::IOStackFile* file, uint8_t*, int64_t, uint32_t*) {
    return Refuse("Quillmar::Grevo::GrvErrorHandler::HandleReadGRVFileError", file);
}

bool GrvErrorHandler::HandleWriteFileError(System_Grevo::IOStackFile* file, const uint8_t*, int64_t) {
    return Refuse("Quillmar::Grevo::GrvErrorHandler::HandleWriteFileError", file);
}

bool GrvErrorHandler::HandleMD5BlockError(System_Grevo::IOStackFile* file, uint8_t*, uint64_t, uint32_t,
                                          uint32_t, uint32_t, uint8_t*) {
    return Refuse("Quillmar::Grevo::GrvErrorHandler::HandleMD5BlockError", file);
}

bool GrvErrorHandler::HandleNonStreamableFileError(System_Grevo::IOStackFile* file, uint8_t*, int64_t,
                                                   uint32_t) {
    return Refuse("Quillmar::Grevo::GrvErrorHandler::HandleNonStreamableFileError", file);
}

}  // namespace Quillmar::Grevo
