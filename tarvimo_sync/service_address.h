// Addresses on the service's host, derived from the API base address.
#pragma once

#include <string>

namespace tarvimo {

// The member page ("/member") on the host of `api`: for the default API base
// address that is MEMBER_PAGE; for a local service it is that service's page.
std::string member_page_of(const std::string& api);

// The scheme, host and port of `api` ("https://tarvimo.example.com"): the
// service the address belongs to, whatever its path.
std::string origin_of(const std::string& api);

}  // namespace tarvimo
