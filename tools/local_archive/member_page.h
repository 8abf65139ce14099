// The member page: one plain HTML page that shows the stored records'
// thumbnails grouped by the eight columns, with date, camera and solar term.
#pragma once

#include <string>
#include <vector>

#include "tools/local_archive/archive_store.h"

namespace local_archive {

// The archive's columns, the eight sections of the member page.
extern const std::vector<std::string> COLUMNS;

// Text with &, <, >, " and ' written as HTML entities.
std::string escape_html(const std::string& text);

std::string render_member_page(const std::vector<StoredRecord>& records);

}  // namespace local_archive
