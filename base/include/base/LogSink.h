// The application log's sinks and its file: the line format, a sink that drops lines, one that writes
// lines to a stream (optionally from a worker thread), the file sink over the base file API, opening
// the time-stamped log file and removing old or surplus log files.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/File.h"
#include "base/Log.h"
#include "base/Queue.h"

namespace vorn::log {

// Text as a log line holds it: whatever could end the line, forge another, or hide or reorder what
// follows becomes a visible escape, and valid text stays as it is. A byte that is no part of valid
// UTF-8, a C0 control and DEL become a backslash, "x" and two lower-case hex digits; the C1 controls
// (U+0080 to U+009F), the soft hyphen (U+00AD), the directional marks (U+061C, U+200E, U+200F), the
// zero-width characters (U+200B to U+200D, U+2060 to U+2064, U+FEFF), the line and paragraph separators
// (U+2028, U+2029), the bidirectional controls (U+202A to U+202E, U+2066 to U+2069) and the tag
// characters (U+E0000 to U+E007F) become a backslash, "u{", the code point in lower-case hex (four
// digits, five for a tag) and "}"; a backslash is doubled, so that an escape typed into the text cannot
// pass for one of these. In bytes:
//   61 0A 62  =>  a\x0ab        43 3A 5C 78  =>  C:\\x        C2 85  =>  \u{0085}        85  =>  \x85
//   F3 A0 81 81  =>  \u{e0041}
void AppendEscaped(std::string& out, std::string_view text);

// Level letter, time, [source], {thread}, message, and " (file:line)" when a file is set; no line end.
// Every field is escaped as AppendEscaped says.
std::ostream& FormatEntry(std::ostream& out, const Entry& entry);

class NullSink : public Sink {
public:
    void Write(const Entry&) override {}
};

// Can move the writing onto a worker thread: Start makes the queue and the worker, Submit then queues a
// copy of each entry. m_queue is exchanged atomically and is the only state shared with the worker,
// which owns the queue it was started on until it takes the null entry.
class ThreadedSink : public Sink {
public:
    ~ThreadedSink() override;
    void Start() override;
    void Stop() override;
    // Lets the worker write everything queued so far, then starts a new one.
    void Flush() override;
    void Submit(const Entry& entry) override;

protected:
    typedef Quillmar::Util::BlockingQueue<Entry*> Queue;

    void StopWorker(Queue* replacement);
    void Run(Queue* queue);

    std::atomic<Queue*> m_queue{nullptr};
    std::thread m_thread;
};

// Writes one formatted line per entry, ended by "\r\n" and flushed.
class StreamSink : public ThreadedSink {
public:
    explicit StreamSink(std::ostream* stream) : m_stream(stream) {}
    ~StreamSink() override;
    void Write(const Entry& entry) override;
    void Flush() override;

private:
    std::ostream* m_stream;  // not owned
};

// An unbuffered stream buffer over an open file of the base file API: each write goes to the file at
// once; a failed write fails the stream.
class FileStreamBuf : public std::streambuf {
public:
    explicit FileStreamBuf(Quillmar::File::StreamRecord* file) : m_file(file) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;

private:
    Quillmar::File::StreamRecord* m_file;  // not owned
    uint64_t m_offset = 0;
};

// Owns a log file and writes into it on the committing thread through a StreamSink (a NullSink when the
// file could not be opened).
class FileSink : public Sink {
public:
    // Creates or truncates path.
    explicit FileSink(const std::string& path);
    // Takes over a file that is already open (or null).
    explicit FileSink(Quillmar::File::StreamRecord* file);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void Write(const Entry& entry) override { m_inner->Write(entry); }
    void Flush() override { m_inner->Flush(); }

    bool IsOpen() const { return m_file != nullptr; }

private:
    void Attach(Quillmar::File::StreamRecord* file);

    Quillmar::File::StreamRecord* m_file = nullptr;
    FileStreamBuf m_buffer{nullptr};
    std::ostream m_stream{nullptr};
    Sink* m_inner = nullptr;  // owned
};

// path with "-" and the UTC time ("%Y%m%dT%H%M%S") inserted before the last '.' of its file name, or
// appended when the file name has none.
//   "Logs/lumenhall-launcher.log" => "Logs/lumenhall-launcher-20180831T143005.log"
//   "C:/x.y/Logs/lumenhall"       => "C:/x.y/Logs/lumenhall-20180831T143005"
std::string MakeTimestampedFileName(const std::string& path);

// Turns thread tracking on, creates directory/fileName with the start time in its name and registers
// a FileSink for it. An existing file of that name is never truncated: "-1", "-2", ... are added to the
// time text until the name is new. Returns the path opened (empty when no file could be created, in
// which case lines are dropped).
std::string OpenLogFile(const std::string& directory, const std::string& fileName);

// Registers a sink that writes each line to standard error as it is committed: the log of a run that has
// no folder for its file.
void OpenStandardErrorLog();

// Removes the directory's ".log" files that begin with one of baseNames (both ignoring case) and were
// last written more than 14 days ago, and of each base name's other files all but the newest 15.
void RemoveOldLogFiles(const std::string& directory, const std::vector<std::string>& baseNames);

}  // namespace vorn::log
