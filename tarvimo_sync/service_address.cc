/*
 * Cuts an API address at its first path slash and builds page addresses on what remains.
 */
#include "tarvimo_sync/service_address.h"

namespace tarvimo {

std::string member_page_of(const std::string& api) { return origin_of(api) + "/member"; }

std::string origin_of(const std::string& api) {
  const size_t scheme_end = api.find("://");
  const size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  // Starting past "://" skips the scheme's own slashes; without a path, npos makes substr keep the
  // whole text.
  const size_t path_start = api.find('/', host_start);
  return api.substr(0, path_start);
}

}  // namespace tarvimo
