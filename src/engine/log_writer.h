// The write-ahead log file: opened for appending (created when missing, never
// truncated, never read) and closed again on every use; no handle is kept.
#pragma once

#include <string>
#include <string_view>

namespace vorm_zel {

// Opens and closes the log so that it exists from construction on. Failures
// are ignored: the captures report their own.
void touch_log(const std::string& wal_path) noexcept;

// Appends a complete line ("...}\n") with one write call, continuing after a
// partial write, so that lines from several writers never interleave within a
// line (O_APPEND places each write at the then-current end). Returns 0, or the
// errno of the open or write that failed; no retry.
//
// A write that fails part-way (a full disk, the file size limit) leaves the
// first bytes of the line in the file, and the next line would be glued onto
// them. So the fragment is ended with a line feed at once; when even that
// cannot be written, `unterminated` is set, and the next append that gets the
// file open writes that line feed before its line (and clears the flag).
// Nothing written is ever taken back. A line that lacked only its line feed
// is whole once the line feed is in: that is a success.
[[nodiscard]] int append_log_line(const std::string& wal_path, std::string_view line,
                                  bool& unterminated) noexcept;

}  // namespace vorm_zel
