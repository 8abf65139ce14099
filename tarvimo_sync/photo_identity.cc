#include "tarvimo_sync/photo_identity.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/platform/files.h"

namespace tarvimo {
namespace {

const EVP_MD* sha1_md() {
  // Fetched once: the implicit fetch behind EVP_sha1() costs a lookup on
  // every digest, which shows when tens of thousands of photos are hashed.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched != nullptr ? fetched : EVP_sha1();
  }();
  return md;
}

class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), sha1_md(), nullptr) != 1) throw std::bad_alloc();
  }
  void update(const void* data, size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(DIGITS[digest[i] >> 4]);
      out.push_back(DIGITS[digest[i] & 0xf]);
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// SHA-1 over the first `prefix_bytes` of the file followed by its size in
// decimal, or nullopt when the file cannot be opened, sized or read.
std::optional<std::string> prefix_digest(const std::filesystem::path& path, size_t prefix_bytes) {
  platform::File file;
  if (file.open_for_reading(path)) return std::nullopt;
  platform::FileStatus info;
  if (file.status(info)) return std::nullopt;
  Sha1 sha;
  std::vector<char> buffer(std::min<size_t>(prefix_bytes, 65536));
  size_t left = prefix_bytes;
  while (left > 0) {
    size_t got = 0;
    if (file.read(buffer.data(), std::min(left, buffer.size()), got)) return std::nullopt;
    if (got == 0) break;
    sha.update(buffer.data(), got);
    left -= got;
  }
  const std::string size = std::to_string(info.size);
  sha.update(size.data(), size.size());
  return sha.hex();
}

}  // namespace

std::string sha1_hex(std::string_view bytes) {
  Sha1 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

std::optional<std::string> content_id_of_file(const std::filesystem::path& path,
                                              size_t prefix_bytes) {
  return prefix_digest(path, prefix_bytes);
}

std::string content_id(const std::filesystem::path& path, size_t prefix_bytes) {
  if (auto digest = prefix_digest(path, prefix_bytes)) return *std::move(digest);
  return sha1_hex(path_to_utf8(path));
}

std::string name_id(const std::filesystem::path& path) {
  return sha1_hex(base_name(path)).substr(0, 16);
}

std::optional<std::string> signature(const std::filesystem::path& path) {
  platform::FileStatus info;
  if (platform::status_of(path, info)) return std::nullopt;
  return signature_text(info.size, info.modified_seconds);
}

std::string signature_text(uint64_t size, int64_t modified_seconds) {
  return std::to_string(size) + ":" + std::to_string(modified_seconds);
}

std::string local_id(const std::filesystem::path& path, const std::string& id_mode) {
  return id_mode == "content" ? content_id(path) : name_id(path);
}

}  // namespace tarvimo
