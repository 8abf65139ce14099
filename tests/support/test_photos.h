// Photos for end-to-end runs: copies of one noisy JPEG of about 60 KB that
// differ by bytes appended after its end marker, which keeps them decodable
// but gives each its own content id. Painted with libvips, so kept apart
// from the helpers that the Windows build of the tests shares.
#pragma once

#include <filesystem>

namespace tarvimo::testing {

// One such photo at `path`, whatever its name says it is.
void write_photo(const std::filesystem::path& path, int serial);
// `count` of them under `folder`, named p000.jpg, p001.jpg, ... by their
// serials from `first`.
void write_photos(const std::filesystem::path& folder, int count, int first = 0);

}  // namespace tarvimo::testing
