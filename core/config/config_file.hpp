#pragma once
// File helpers of the configuration: bounded text reading and crash-safe replacement.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kestrix {

// A configuration file larger than this is refused rather than read.
inline constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// Reads the whole regular file as UTF-8 text, without blocking on what is not one (a FIFO, a device). The
// error is a reason text such as "Is a directory", "not a regular file", "Permission denied", "stream did
// not contain valid UTF-8" or "file is larger than 16 MiB".
std::expected<std::string, std::string> read_text_file(const std::string& path,
                                                       std::size_t max_bytes = kMaxConfigFileBytes);

// Replaces the content of the regular file at `path` so that a crash or a full disk leaves either the old
// or the new content, never a mix or nothing: the new content is written to a temporary file beside it
// (beside the link target when `path` is a symbolic link), flushed to disk, given the old file's permission
// bits (and owner, where allowed) and renamed over the old file. Refuses a file the caller may not write,
// as writing it in place would. On failure the old file is untouched and no temporary file remains.
std::expected<void, std::string> replace_file_contents(const std::string& path, std::string_view content);

// Rewrites the regular file at `path` (a symbolic link is followed) where it stands: the new content is
// written over the old from the start, the file is cut to its length and flushed to disk. For a directory
// that refuses the temporary file or the rename of `replace_file_contents`. Not crash-safe: an
// interrupted rewrite can leave a mix of old and new content. Writing a shorter content needs no new disk
// space, so a full disk cannot stop it half-way.
std::expected<void, std::string> rewrite_file_in_place(const std::string& path, std::string_view content);

}  // namespace kestrix
