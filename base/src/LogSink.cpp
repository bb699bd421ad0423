/*
 * Turns log entries into single escaped lines, writes them to a file or to standard error, and
 * removes old log files. A ThreadedSink queues copies of entries for one worker thread, which
 * calls Write on them until it takes a null entry. Stopping and flushing swap the queue first,
 * then wait for the old worker to finish the old queue. A FileSink puts its file behind a
 * FileStreamBuf and a stream, and gives that stream to an inner StreamSink, or uses a NullSink
 * when there is no file. Start must run before Submit has a queue to fill.
 */
#include "base/LogSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>

#include "base/Debug.h"
#include "base/Path.h"
#include "base/Time.h"
#include "platform/ascii.h"
#include "platform/confined_folder.h"
#include "platform/unique_fd.h"

namespace vorn::log {

namespace {

namespace File = Quillmar::File;

const char kLevelLetters[] = "NDIWEF";
constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int64_t kMaxAgeSeconds = 14 * 24 * 60 * 60;
constexpr size_t kMaxFilesPerGroup = 15;
constexpr int kMaxNameSuffix = 1000;

// Level 2 gives 'I'; a level outside 0 to 5 gives '?' instead of an index beyond the letters.
char LevelLetter(int level) { return level >= 0 && level <= 5 ? kLevelLetters[level] : '?'; }

using platform::EndsWithNoCase;
using platform::StartsWithNoCase;
using Quillmar::Path::IsSeparator;

// Whole seconds, rounded down, of a time in nanoseconds.
int64_t Seconds(int64_t nanoseconds) {
    // Division truncates toward zero, so a negative remainder needs one more step down:
    // -1500000000 gives -1 with remainder -500000000, hence -2.
    return nanoseconds / kNanosecondsPerSecond - (nanoseconds % kNanosecondsPerSecond < 0 ? 1 : 0);
}

std::string TimeText() {
    Quillmar::Time::CalendarTime c;
    Quillmar::Time::ToCalendar(&c, Quillmar::Time::Now());
    // Zero padding keeps the text at 15 characters for four-digit years, so names with the same
    // base sort by time.
    char text[32];
    snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute,
             c.second);
    return text;
}

// Where the time text goes: before the last '.' of the file name, else at the end.
size_t InsertPosition(const std::string& path) {
    size_t nameStart = 0;
    for (size_t i = 0; i < path.size(); ++i)
        if (IsSeparator(path[i])) nameStart = i + 1;
    // A dot in a folder name does not count. In "logs.d/app" the last dot is at 4 but the name
    // starts at 7, so the end of the path is returned.
    size_t dot = path.rfind('.');
    return dot != std::string::npos && dot >= nameStart ? dot : path.size();
}

struct Listed {
    int64_t time;
    std::string name;
    bool operator<(const Listed& other) const {
        // Equal times fall back to the name, so which files count as the oldest does not depend on
        // the order of the listing.
        return time != other.time ? time < other.time : name < other.name;
    }
};

struct Listing {
    int folder;  // the listed folder's descriptor
    // Borrowed, like the descriptor above: both must stay valid while the listing is in use.
    const std::vector<std::string>* baseNames;
    int64_t oldest;  // seconds; files written before it are old
    std::vector<Listed> removals;
    std::map<size_t, std::vector<Listed>> groups;  // by index in baseNames
};

bool VisitLogFile(const File::DirEntry& entry) {
    Listing& listing = *static_cast<Listing*>(entry.m_user);
    std::string name = entry.m_name;
    if (entry.m_isDirectory || !EndsWithNoCase(name, ".log")) return true;
    // The first base name that is a prefix takes the file. With "app" listed before "app-net", a
    // file "app-net-1.log" counts in the group of "app".
    size_t group = 0;
    while (group < listing.baseNames->size() && !StartsWithNoCase(name, (*listing.baseNames)[group])) ++group;
    if (group == listing.baseNames->size()) return true;
    // A link or anything else that is not a file of its own is not a log file.
    struct stat st;
    if (fstatat(listing.folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return true;
    Listed file{Seconds(File::FromUnixTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)), name};
    // Files past the age limit go straight to the removals and use up none of their group's
    // places. A file written exactly at the limit is still kept.
    if (file.time < listing.oldest) {
        listing.removals.push_back(file);
    } else {
        listing.groups[group].push_back(file);
    }
    return true;
}

// The length of the valid UTF-8 sequence at text[at] (shortest form, no surrogate, at most U+10FFFF)
// and its code point; 0 when the byte there begins none.
size_t DecodeUtf8(std::string_view text, size_t at, uint32_t* cp) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length;
    // least is the smallest code point that needs this length, which is how longer forms than
    // necessary are caught: E0 80 80 decodes to 0, below 0x800, and is refused. E2 82 AC gives
    // 0x2, then 0x82, then 0x20AC, and passes.
    uint32_t value, least;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read. The
    // subtraction cannot wrap, since the caller keeps at below the size.
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        value = value << 6 | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return length;
}

// Code points that change how a line reads without being seen: C1 controls, the soft hyphen, the
// directional marks, the zero-width characters and the byte order mark, the line and paragraph
// separators, the bidirectional embeddings, overrides and isolates, and the tag characters.
bool IsHiddenControl(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || cp == 0x61C || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF || (cp >= 0xE0000 && cp <= 0xE007F);
}

// A field as it goes into a line.
struct Escaped {
    // Only a reference, so the text must outlive the output expression this is used in.
    const std::string& text;
};

std::ostream& operator<<(std::ostream& out, const Escaped& field) {
    std::string text;
    AppendEscaped(text, field.text);
    // An unformatted write, so a width or fill set on the stream does not alter the field.
    return out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

// Works through the text one character at a time and appends to what out already holds. Line
// breaks and other control bytes come out as escapes, so a field cannot end its line or begin
// another.
void AppendEscaped(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size());
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x7F) {
            // Doubling the backslash keeps literal text apart from an escape: a typed \x0a becomes
            // \\x0a, while a real newline becomes \x0a.
            if (c == '\\') out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++at;
            continue;
        }
        uint32_t cp = 0;
        const size_t length = c >= 0x80 ? DecodeUtf8(text, at, &cp) : 0;
        if (length == 0) {
            // Covers ASCII control bytes, 0x7F and bytes that begin no valid UTF-8. Just one byte
            // is consumed, so decoding resumes at the very next one and a valid character after a
            // bad byte survives.
            const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escape, sizeof escape);
            ++at;
        } else if (IsHiddenControl(cp)) {
            out += "\\u{";
            for (int shift = cp > 0xFFFF ? 16 : 12; shift >= 0; shift -= 4)
                out.push_back(kHex[(cp >> shift) & 0xF]);
            out.push_back('}');
            at += length;
        } else {
            out.append(text.data() + at, length);
            at += length;
        }
    }
}

std::ostream& FormatEntry(std::ostream& out, const Entry& entry) {
    out << LevelLetter(entry.m_level) << ' ' << Escaped{entry.m_time} << " [" << Escaped{entry.m_source}
        << "] {" << Escaped{entry.m_thread} << "} " << Escaped{entry.m_message};
    if (!entry.m_file.empty()) out << " (" << Escaped{entry.m_file} << ':' << entry.m_line << ')';
    return out;
}

ThreadedSink::~ThreadedSink() {
    if (m_thread.joinable()) StopWorker(nullptr);
}

void ThreadedSink::Start() {
    if (m_thread.joinable()) return;
    Queue* queue = new Queue;
    // After a stop the old pointer is null, and deleting it does nothing.
    delete m_queue.exchange(queue);
    m_thread = std::thread(&ThreadedSink::Run, this, queue);
}

void ThreadedSink::Stop() {
    if (m_thread.joinable()) StopWorker(nullptr);
}

void ThreadedSink::Flush() {
    if (!m_thread.joinable()) return;
    // Entries submitted during the flush gather in this queue. The new worker starts only after
    // the old one has been joined, so two workers never write at the same time and the earlier
    // entries go out first.
    Queue* queue = new Queue;
    StopWorker(queue);
    m_thread = std::thread(&ThreadedSink::Run, this, queue);
}

void ThreadedSink::Submit(const Entry& entry) {
    // The copy lets the caller's entry go away at once; the worker deletes it after writing.
    // Without a queue the entry is dropped.
    if (Queue* queue = m_queue.load()) queue->Push(new Entry(entry));
}

void ThreadedSink::StopWorker(Queue* replacement) {
    // Moving the thread out leaves m_thread empty, so the sink counts as stopped, and Flush may
    // assign a new thread; assigning over a joinable one would end the process.
    std::thread worker = std::move(m_thread);
    // The swap comes before the null entry, so that later submissions go to the replacement, or
    // nowhere if it is null, and not behind the mark that ends the old worker. The queue is
    // deleted only after the join, because the worker reads it until then.
    Queue* old = m_queue.exchange(replacement);
    old->Push(nullptr);
    worker.join();
    delete old;
}

void ThreadedSink::Run(Queue* queue) {
    for (;;) {
        Entry* entry = nullptr;
        if (!queue->TryPop(entry)) continue;
        if (!entry) return;
        Write(*entry);
        delete entry;
    }
}

// Writes what is still queued; no new worker is started for a sink that is going away.
StreamSink::~StreamSink() {
    // Must happen here and not in the base destructor: the worker calls this class's Write, which
    // uses m_stream.
    Stop();
    m_stream->flush();
}

void StreamSink::Write(const Entry& entry) {
    std::ostringstream line;
    FormatEntry(line, entry) << "\r\n";
    // The line is built in full first, so a FileStreamBuf gets it as one block and makes one file
    // write of it.
    const std::string text = line.str();
    m_stream->write(text.data(), static_cast<std::streamsize>(text.size()));
    m_stream->flush();
}

void StreamSink::Flush() {
    ThreadedSink::Flush();
    m_stream->flush();
}

FileStreamBuf::int_type FileStreamBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize FileStreamBuf::xsputn(const char* data, std::streamsize size) {
    if (!m_file || size <= 0 || size > UINT32_MAX) return 0;
    // The buffer keeps its own write position, which moves on only after a successful write. Sizes
    // that do not fit the 32-bit count were refused above.
    if (!File::WriteAt(m_file, data, m_offset, static_cast<uint32_t>(size))) return 0;
    m_offset += static_cast<uint64_t>(size);
    return size;
}

FileSink::FileSink(const std::string& path) {
    const uint32_t mode = File::OPEN_MODE_WRITE | File::OPEN_MODE_SHARE_READ | File::OPEN_MODE_SHARE_WRITE |
                          File::OPEN_MODE_CREATE;
    File::StreamRecord* file = nullptr;
    if (!File::Open(path.c_str(), mode, 0, &file)) File::Open(path.c_str(), mode, 0, &file);
    Attach(file);
}

FileSink::FileSink(File::StreamRecord* file) { Attach(file); }

void FileSink::Attach(File::StreamRecord* file) {
    m_file = file;
    if (m_file) {
        m_buffer = FileStreamBuf(m_file);
        // Setting the buffer also clears the stream's error state, without which the stream would
        // refuse output.
        m_stream.rdbuf(&m_buffer);
        m_inner = new StreamSink(&m_stream);
    } else {
        m_inner = new NullSink;
    }
}

FileSink::~FileSink() {
    // The order matters: the inner sink writes what is queued and flushes the stream again as it
    // is destroyed, so the file is closed last.
    m_inner->Flush();
    delete m_inner;
    if (m_file) File::Close(m_file);
}

std::string MakeTimestampedFileName(const std::string& path) {
    std::string out = path;
    out.insert(InsertPosition(path), std::string("-").append(TimeText()));
    return out;
}

std::string OpenLogFile(const std::string& directory, const std::string& fileName) {
    EnableThreadTracking();
    const std::string stamped = MakeTimestampedFileName(Quillmar::Path::Join(directory, fileName));
    const uint32_t mode = File::OPEN_MODE_WRITE | File::OPEN_MODE_SHARE_READ | File::OPEN_MODE_SHARE_WRITE |
                          File::OPEN_MODE_CREATE_NEW;
    const size_t insert = InsertPosition(stamped);
    std::string name;
    File::StreamRecord* file = nullptr;
    // Each try starts again from the stamped name, so suffixes do not pile up: "app-T.log", then
    // "app-T-1.log", then "app-T-2.log", up to 1000. The create-new mode makes a taken name fail
    // instead of reopening that file.
    for (int suffix = 0; suffix <= kMaxNameSuffix && !file; ++suffix) {
        name = stamped;
        if (suffix) name.insert(insert, std::string("-").append(std::to_string(suffix)));
        if (File::Open(name.c_str(), mode, 0, &file)) break;
        file = nullptr;
        // Only a name that is taken is worth another try.
        if (File::GetFileType(name.c_str()) == File::FILE_TYPE_NONE) break;
    }
    // With no file the sink is still made and registered, but discards its entries; the caller
    // learns of it from the empty name returned.
    FileSink* sink = new FileSink(file);
    // A crash report goes out with the log files.
    if (file) Quillmar::Debug::AddAttachment(name);
    sink->Start();
    SinkRegistry::Instance().Add(sink);
    return file ? name : std::string();
}

namespace {
// Writes on the committing thread, as the file sink does.
class StandardErrorSink : public Sink {
public:
    // The inner sink's worker is never started. Write is called directly, so the line is out
    // before this returns, and Flush only has the stream itself to flush.
    void Write(const Entry& entry) override { m_stream.Write(entry); }
    void Flush() override { m_stream.Flush(); }

private:
    StreamSink m_stream{&std::cerr};
};
}  // namespace

void OpenStandardErrorLog() {
    EnableThreadTracking();
    SinkRegistry::Instance().Add(new StandardErrorSink);
}

void RemoveOldLogFiles(const std::string& directory, const std::vector<std::string>& baseNames) {
    // Listed, looked at and removed through one descriptor of the folder, opened without following a link:
    // a name is never looked up through the folder's path again, so nothing outside it is removed.
    const platform::UniqueFd folder(platform::OpenFolder(directory, O_RDONLY));
    std::vector<std::string> names;
    if (!folder || !platform::ListFolder(folder.Get(), &names)) return;
    Listing listing{folder.Get(), &baseNames, Seconds(Quillmar::Time::Now()) - kMaxAgeSeconds, {}, {}};
    // Each name is passed as if it were not a folder; the file type check in VisitLogFile turns
    // the folders away.
    for (const std::string& name : names)
        VisitLogFile(File::DirEntry{directory.c_str(), name.c_str(), &listing, false});
    for (auto& group : listing.groups) {
        std::vector<Listed>& files = group.second;
        if (files.size() <= kMaxFilesPerGroup) continue;
        std::sort(files.begin(), files.end());
        // Sorted oldest first, so all but the last 15 are removed: of 18 files, the first 3 go.
        listing.removals.insert(listing.removals.end(), files.begin(), files.end() - kMaxFilesPerGroup);
    }
    for (const Listed& file : listing.removals) {
        VORN_LOG(GetMainLogSource(), Debug) << "Removing old/extra log file: " << file.name;
        unlinkat(folder.Get(), file.name.c_str(), 0);
    }
}

}  // namespace vorn::log
