/*
 * Finds the kind by trying pointer dynamic_casts in turn, which give null on a mismatch instead of
 * throwing; the project's own Error comes first because it carries its kind, and unmatched types
 * fall through to "Error".
 */
#include "tarvimo_sync/errors.h"

#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vips/vips8>

namespace tarvimo {

std::string error_kind(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Error*>(&e)) return own->kind();
  if (dynamic_cast<const std::system_error*>(&e) != nullptr) return "OSError";
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e) != nullptr) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "MemoryError";
  if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr) return "JSONError";
  if (dynamic_cast<const vips::VError*>(&e) != nullptr) return "VipsError";
  return "Error";
}

}  // namespace tarvimo
