// Showing a web page or one of the program's own local files in the user's browser.
#pragma once

#include <string>
#include <vector>

namespace Quillmar::URL {

// Opens an http or https URL, or a "file://" URL of a file inside the browser folders, first through the
// desktop's opener and, for a web address, then through the program associated with HTML files, which
// gets the URL as its one argument. True when a program was started. Any other URL is refused.
bool OpenInBrowser(const char* url);

// The folders whose files OpenInBrowser may show; the program's own folder until set.
void SetBrowserFolders(const std::vector<std::string>& folders);

// The "%xx" escapes of a text decoded: a non-hexadecimal digit counts as 0, a '%' with fewer than two
// characters after it ends the text, and so does a decoded NUL.
//   "file:///a%20b" => "file:///a b";  "x%2" => "x";  "a%zzb" => "a"
std::string DecodeUrlEscapes(const char* text);

}  // namespace Quillmar::URL
