#pragma once
// File helpers of the configuration: bounded text reading and crash-safe replacement.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kestrix {

// A configuration file larger than this is refused rather than read (guards against device files such as
// /dev/zero that never end).
inline constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// Reads the whole file as UTF-8 text. The error is a reason text such as "Is a directory",
// "Permission denied", "stream did not contain valid UTF-8" or "file is larger than 16 MiB".
std::expected<std::string, std::string> read_text_file(const std::string& path,
                                                       std::size_t max_bytes = kMaxConfigFileBytes);

// Replaces the content of the regular file at `path` so that a crash or a full disk leaves either the old
// or the new content, never a mix or nothing: the new content is written to a temporary file beside it
// (beside the link target when `path` is a symbolic link), flushed to disk, given the old file's permission
// bits (and owner, where allowed) and renamed over the old file. Refuses a file the caller may not write,
// as writing it in place would. On failure the old file is untouched and no temporary file remains.
std::expected<void, std::string> replace_file_contents(const std::string& path, std::string_view content);

}  // namespace kestrix
