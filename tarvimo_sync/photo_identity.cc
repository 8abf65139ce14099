#include "tarvimo_sync/photo_identity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "tarvimo_sync/paths.h"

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

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// SHA-1 over the first `prefix_bytes` of the file followed by its size in
// decimal, or nullopt when the file cannot be opened, sized or read.
std::optional<std::string> prefix_digest(const std::filesystem::path& path, size_t prefix_bytes) {
  const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return std::nullopt;
  Sha1 sha;
  std::vector<char> buffer(std::min<size_t>(prefix_bytes, 65536));
  size_t left = prefix_bytes;
  while (left > 0) {
    const ssize_t got = ::read(file.fd, buffer.data(), std::min(left, buffer.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    sha.update(buffer.data(), static_cast<size_t>(got));
    left -= static_cast<size_t>(got);
  }
  const std::string size = std::to_string(info.st_size);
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
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // tv_sec is the floor of the time; cutting toward zero differs from it
  // for times before the epoch that carry a fraction.
  long long seconds = info.st_mtim.tv_sec;
  if (seconds < 0 && info.st_mtim.tv_nsec > 0) ++seconds;
  return std::to_string(info.st_size) + ":" + std::to_string(seconds);
}

std::string local_id(const std::filesystem::path& path, const std::string& id_mode) {
  return id_mode == "content" ? content_id(path) : name_id(path);
}

}  // namespace tarvimo
