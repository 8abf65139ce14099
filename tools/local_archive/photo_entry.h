// What the service makes of a posted photo record: the check that refuses a
// malformed one, and the entry it stores (card fields and where the
// thumbnail lies).
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tools/local_archive/archive_store.h"

namespace local_archive {

using Json = nlohmann::ordered_json;

// The archive's columns, the eight sections of the member page, in order.
extern const std::vector<std::string> COLUMNS;

// "" when the record can be stored, else the refusal's error text. A missing
// or mistyped member is a parameter error, which the client never retries.
std::string check_record(const Json& record);

// The entry of a record that passed check_record; `text` is the record as posted.
PhotoEntry photo_entry_of(const Json& record, std::string text);

// The bytes of Base64 text that check_record accepted as a thumbnail; "" for
// text it would refuse.
std::string decode_base64(std::string_view text);

}  // namespace local_archive
