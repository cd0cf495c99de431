// The temporary copy of a base LUT under a plain ASCII name, for ffmpeg's
// lut3d filter.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <openssl/evp.h>

#include "engine/detail.hpp"
#include "engine/process.hpp"
#include "engine/secure.hpp"

namespace fs = std::filesystem;

namespace engine {
namespace {

std::string md5_hex(const std::string& s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// The content of q when it is a regular file of this user holding `size`
// bytes; nothing otherwise (absent, another size, a link, someone else's).
std::optional<std::string> reusable(const std::string& q, size_t size) {
    struct stat st {};
    if (::lstat(q.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<size_t>(st.st_size) != size)
        return std::nullopt;
    return read_bytes(q);
}

// Writes a fresh file beside q and renames it onto q, so that nothing is
// written through whatever entry stood at q.
void replace_file(const std::string& q, const std::string& data) {
    std::string tmp = q + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw fs::filesystem_error("cannot create the LUT copy", tmp, last_error());
    auto fail = [&](const char* what, std::error_code ec) {
        ::unlink(tmp.c_str());
        throw fs::filesystem_error(what, tmp, ec);
    };
    try {
        write_all(fd, data.data(), data.size());
    } catch (const std::system_error& e) {
        ::close(fd);
        fail("cannot write the LUT copy", e.code());
    }
    if (::close(fd) != 0) fail("cannot write the LUT copy", last_error());
    if (::rename(tmp.c_str(), q.c_str()) != 0) fail("cannot place the LUT copy", last_error());
}

}  // namespace

std::string path_extension(const std::string& p) {
    const std::string name = p.substr(p.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return "";
    return name.substr(dot);
}

std::string temp_dir() {
    const char* t = std::getenv("TMPDIR");
    return (t && *t) ? t : "/tmp";
}

std::string ascii_copy(const std::string& p) {
    const std::string q = (fs::path(temp_dir()) / ("mv_" + md5_hex(p).substr(0, 10) + path_extension(p))).string();
    const std::string data = read_bytes(p);
    // The name comes from the path; the content decides whether the copy is still good.
    if (reusable(q, data.size()) != data) replace_file(q, data);
    return q;
}

}  // namespace engine
