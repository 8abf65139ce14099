// The member page's HTML: the login form, and the gallery of the logged-in
// member's photos by category with captions. Thumbnails are linked, never
// embedded, so a page stays small. Every stored text is escaped. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "tools/local_archive/archive_store.h"

namespace local_archive {

constexpr int PAGE_SIZE = 60;

// One category's section: its total count and the cards of page `page` (1-based).
struct GallerySection {
  int index = 0;  // position of the category in COLUMNS
  int count = 0;
  int page = 1;
  std::vector<PhotoCard> cards;
};

// Text with &, <, >, " and ' written as HTML entities.
std::string escape_html(const std::string& text);
// Every byte outside A-Z a-z 0-9 - . _ ~ written as %XX, for a path segment.
std::string escape_url(const std::string& text);

// The login form; `error` (may be empty) is shown above it, `username` refilled.
std::string render_login_page(const std::string& error, const std::string& username);

// The gallery: navigation with all eight counts, then `sections` in order.
// With `one_category` the page shows a single section with page links.
std::string render_gallery(const Member& member, const std::vector<int>& counts,
                           const std::vector<GallerySection>& sections, bool one_category);

}  // namespace local_archive
