// Photo identity: the local id that names a photo from run to run, and the
// signature that tells whether its file changed. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvimo {

// 40 lower-case hex digits: SHA-1 over the first `prefix_bytes` bytes of the
// file (all of it when shorter) followed by its size in decimal digits. When
// the size or the bytes cannot be read, SHA-1 over the path's UTF-8 text, so
// an unreadable file still gets an id tied to its place. Never fails.
std::string content_id(const std::filesystem::path& path, size_t prefix_bytes = 65536);

// content_id when the file could be read; nullopt where content_id falls
// back to the path, so that such an id is never remembered as the file's.
std::optional<std::string> content_id_of_file(const std::filesystem::path& path,
                                              size_t prefix_bytes = 65536);

// The first 16 lower-case hex digits of SHA-1 over the base name in UTF-8.
std::string name_id(const std::filesystem::path& path);

// "<size>:<modification time in whole seconds since the Unix epoch, cut
// toward zero>", or nullopt when the size or the time cannot be read.
std::optional<std::string> signature(const std::filesystem::path& path);

// The signature of a file of `size` bytes last written at `modified_seconds`,
// for a caller that has already looked the file up.
std::string signature_text(uint64_t size, int64_t modified_seconds);

// The local id as the setting "id_mode" says: "content" gives content_id,
// any other value name_id.
std::string local_id(const std::filesystem::path& path, const std::string& id_mode);

// 40 lower-case hex digits of SHA-1 over `bytes`.
std::string sha1_hex(std::string_view bytes);

}  // namespace tarvimo
