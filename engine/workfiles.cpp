// The work-folder files. faces.npz is a ZIP (libzip, deflate) of NPY 1.0
// members; meta.json is one line in Python's number forms and separators, so
// that json.loads followed by json.dumps gives back the same bytes.
#include "engine/workfiles.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <concepts>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "engine/detail.hpp"
#include "engine/process.hpp"

namespace fs = std::filesystem;

namespace engine {
namespace {

// The descr texts "<f4" and "<i8" promise little-endian values, and both writer and reader copy
// raw bytes without swapping.
static_assert(std::endian::native == std::endian::little, "NPY members hold the values' bytes as they lie in memory");

// The explicit length is needed because the text ends in a zero byte, which would otherwise end
// the string early.
const std::string NPY_MAGIC("\x93NUMPY\x01\x00", 8);  // magic string and version 1.0
constexpr size_t NPY_PREFIX = 10;                      // magic, version, 16-bit header length
constexpr size_t NPY_ALIGN = 64;

std::string faces_path(const std::string& work) { return work + "/faces.npz"; }
std::string meta_path(const std::string& work) { return work + "/meta.json"; }

// ---- faces.npz: NPY members ------------------------------------------------

// An NPY 1.0 file: the header dictionary as numpy writes it, padded with
// blanks and a line break so that the data begin at a multiple of 64 bytes.
std::string npy(std::string_view descr, const std::string& shape, const void* data, size_t bytes) {
    std::string header = "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': " + shape + ", }";
    // One is added for the line break. With "<i8" and "()" the dictionary has 55 characters: 10 +
    // 55 + 1 = 66, 66 % 64 = 2, so 62 blanks follow and the data start at 128. The outer modulo
    // turns a padding of 64 into 0 when the length already fits.
    header.append((NPY_ALIGN - (NPY_PREFIX + header.size() + 1) % NPY_ALIGN) % NPY_ALIGN, ' ');
    header += '\n';
    std::string out = NPY_MAGIC;
    // The header length goes low byte first: 118 becomes 0x76 0x00.
    out += static_cast<char>(header.size() & 0xff);
    out += static_cast<char>(header.size() >> 8);
    out += header;
    if (bytes > 0) out.append(static_cast<const char*>(data), bytes);
    return out;
}

// A K x width single-precision table; an empty Mat is a table of no rows that
// keeps its width.
std::string table_npy(const cv::Mat& m, int width, const char* name) {
    // An empty Mat skips the check, so a default-constructed one passes whatever its type and
    // width. CV_32F also means a single channel.
    if (!m.empty() && (m.type() != CV_32F || m.dims != 2 || m.cols != width))
        throw std::invalid_argument(std::string("faces.npz: ") + name + " must be a K x " + std::to_string(width) +
                                    " CV_32F table");
    // A view into a wider Mat has gaps between its rows; the clone closes them, since npy copies
    // one unbroken block.
    const cv::Mat t = m.isContinuous() ? m : m.clone();
    const int rows = m.empty() ? 0 : m.rows;
    return npy("<f4", cv::format("(%d, %d)", rows, width), t.data,
               static_cast<size_t>(rows) * width * sizeof(float));
}

// An empty shape stands for a zero-dimensional array, a single value. parse_npy does not compare
// data with shape; table_of and count_of do that through expect_bytes before they copy.
struct NpyArray {
    std::string descr;
    std::vector<long long> shape;
    std::string data;  // the values' bytes
};

// Reads the header that numpy or write_faces wrote; `where` names the member
// in error texts.
NpyArray parse_npy(std::string bytes, const std::string& where) {
    auto fail = [&](const std::string& why) { return std::runtime_error(where + ": " + why); };
    // The size is tested first because the length bytes at 8 and 9 are read next. The comparison
    // covers the version too, so other NPY versions are refused here.
    if (bytes.size() < NPY_PREFIX || bytes.compare(0, NPY_MAGIC.size(), NPY_MAGIC) != 0)
        throw fail("not an NPY 1.0 array");
    // Plain char may be signed, so without the casts a length byte from 0x80 up would turn
    // negative.
    const size_t hlen = static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
    if (bytes.size() < NPY_PREFIX + hlen) throw fail("array header cut short");
    const std::string header = bytes.substr(NPY_PREFIX, hlen);

    // Each key is searched for on its own, so their order in the dictionary does not matter.
    static const std::regex descr_re(R"('descr'\s*:\s*'([^']*)')");
    static const std::regex order_re(R"('fortran_order'\s*:\s*(True|False))");
    static const std::regex shape_re(R"('shape'\s*:\s*\(([^)]*)\))");
    std::smatch descr, order, shape;
    if (!std::regex_search(header, descr, descr_re) || !std::regex_search(header, order, order_re) ||
        !std::regex_search(header, shape, shape_re))
        throw fail("array header without descr, fortran_order or shape: " + header);
    // table_of copies the values straight into a Mat, which is stored row by row; column order
    // would scramble the table.
    if (order[1] == "True") throw fail("Fortran-ordered array");

    // The first pattern checks the whole list, the second only picks out its numbers. "12, 16"
    // gives two sizes, "5," gives one, an empty text gives none, and "-1, 16" is refused.
    static const std::regex dims_re(R"(\s*(\d+\s*,\s*)*(\d+\s*)?)"), dim_re(R"(\d+)");
    const std::string dims = shape[1];
    if (!std::regex_match(dims, dims_re)) throw fail("bad shape (" + dims + ")");
    NpyArray a{descr[1], {}, {}};
    for (auto d = std::sregex_iterator(dims.begin(), dims.end(), dim_re); d != std::sregex_iterator(); ++d) {
        long long size = 0;
        const std::string digits = d->str();
        // Digits too large for a long long are reported as an error instead of wrapping round.
        if (std::from_chars(digits.data(), digits.data() + digits.size(), size).ec != std::errc())
            throw fail("bad shape (" + dims + ")");
        a.shape.push_back(size);
    }
    bytes.erase(0, NPY_PREFIX + hlen);
    a.data = std::move(bytes);
    return a;
}

// The match is exact: "<f8" or ">f4" is refused, because the values are later copied without any
// conversion.
void expect_descr(const NpyArray& a, std::string_view descr, const std::string& where) {
    if (a.descr != descr)
        throw std::runtime_error(where + ": element type '" + a.descr + "', expected '" + std::string(descr) + "'");
}

// Both missing and surplus bytes are refused. This check keeps the later memcpy calls within their
// buffers.
void expect_bytes(const NpyArray& a, size_t bytes, const std::string& where) {
    if (a.data.size() != bytes)
        throw std::runtime_error(where + ": " + std::to_string(a.data.size()) + " data bytes, expected " +
                                 std::to_string(bytes));
}

// The number of dimensions is tested before the sizes are indexed, and the row count is held to
// INT_MAX before it is narrowed to int. With no rows the result is still a Mat of the given width.
cv::Mat table_of(const NpyArray& a, int width, const std::string& where) {
    expect_descr(a, "<f4", where);
    if (a.shape.size() != 2 || a.shape[1] != width || a.shape[0] > INT_MAX)
        throw std::runtime_error(where + ": shape is not (K, " + std::to_string(width) + ")");
    const int rows = static_cast<int>(a.shape[0]);
    expect_bytes(a, static_cast<size_t>(rows) * width * sizeof(float), where);
    cv::Mat m(rows, width, CV_32F);
    if (rows > 0) std::memcpy(m.data, a.data.data(), a.data.size());
    return m;
}

// Accepts only what write_faces stores for n: shape "()" and exactly eight bytes of "<i8".
long long count_of(const NpyArray& a, const std::string& where) {
    expect_descr(a, "<i8", where);
    if (!a.shape.empty()) throw std::runtime_error(where + ": not a zero-dimensional array");
    long long n = 0;
    expect_bytes(a, sizeof n, where);
    std::memcpy(&n, a.data.data(), sizeof n);
    return n;
}

// ---- faces.npz: the ZIP container ------------------------------------------

struct ZipDiscard {
    // Discarding drops pending changes, so an exception before zip_close leaves the archive on
    // disk as it was.
    void operator()(zip_t* za) const { zip_discard(za); }
};
using Zip = std::unique_ptr<zip_t, ZipDiscard>;

// The text is copied into the exception before unwinding frees the archive that owns the error.
[[noreturn]] void zip_fail(const std::string& where, zip_error_t* error) {
    throw std::runtime_error(where + ": " + zip_error_strerror(error));
}

Zip open_zip(const std::string& path, int flags) {
    int code = 0;
    Zip za(zip_open(path.c_str(), flags, &code));
    if (!za) {
        // A failed zip_open leaves no archive to ask, only a code, so an error object is built
        // from it. Its text must be copied before zip_error_fini releases it.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error(path + ": " + text);
    }
    return za;
}

// The member `name` as an array; `where` names it in error texts.
NpyArray read_member(zip_t* za, const std::string& where, const char* name) {
    zip_file_t* zf = zip_fopen(za, name, 0);
    if (!zf) zip_fail(where, zip_get_error(za));
    std::string out;
    std::array<char, 1 << 16> chunk;
    zip_int64_t got;
    while ((got = zip_fread(zf, chunk.data(), chunk.size())) > 0) out.append(chunk.data(), got);
    // zip_fread gives 0 at the end and a negative value on failure. The error belongs to zf, so
    // its text is taken before zip_fclose frees it.
    if (got < 0) {
        const std::string text = zip_error_strerror(zip_file_get_error(zf));
        zip_fclose(zf);
        throw std::runtime_error(where + ": " + text);
    }
    zip_fclose(zf);
    return parse_npy(std::move(out), where);
}

// The member n of the archive at `path`, opened as `za`.
long long frame_count_of(zip_t* za, const std::string& path) {
    const std::string where = path + ": n.npy";
    return count_of(read_member(za, where, "n.npy"), where);
}

// ---- meta.json -------------------------------------------------------------

void put(std::string& out, std::integral auto v) { out += std::to_string(v); }

// Widening shows a float's exact value: 0.1f is written as 0.10000000149011612, not 0.1.
void put(std::string& out, std::floating_point auto v) {
    const double d = v;  // single-precision values are widened exactly
    if (!std::isfinite(d)) throw std::domain_error("meta.json: JSON has no form for " + shortest_repr(d));
    out += shortest_repr(d);
}

// Lists and objects hold one another, so all forms are declared first.
template <class T, size_t N>
void put(std::string& out, const std::array<T, N>& a);
// put_list finds only the overloads declared above it, as argument-dependent lookup does not reach
// into this unnamed namespace.
template <class T>
void put(std::string& out, const std::vector<T>& v);
void put(std::string& out, const LabStats& s);
template <std::integral K, class V>
void put(std::string& out, const std::map<K, V>& m);

// Elements go back through put, so nested lists recurse. The values 0 and 48 give "[0, 48]"; no
// items give "[]".
template <class List>
void put_list(std::string& out, const List& items) {
    out += '[';
    bool first = true;
    for (const auto& v : items) {
        if (!first) out += ", ";
        first = false;
        put(out, v);
    }
    out += ']';
}

template <class T, size_t N>
void put(std::string& out, const std::array<T, N>& a) {
    put_list(out, a);
}

template <class T>
void put(std::string& out, const std::vector<T>& v) {
    put_list(out, v);
}

// Written as a pair without key names, so readers tell mean from std by position alone.
void put(std::string& out, const LabStats& s) {
    out += '[';
    put(out, s.mean);
    out += ", ";
    put(out, s.std);
    out += ']';
}

// An object keyed by the decimal text of integer keys.
template <std::integral K, class V>
void put(std::string& out, const std::map<K, V>& m) {
    out += '{';
    bool first = true;
    // The map yields its keys in ascending numeric order, so equal contents give equal text, with
    // "2" before "10".
    for (const auto& [k, v] : m) {
        if (!first) out += ", ";
        first = false;
        out += '"' + std::to_string(k) + "\": ";
        put(out, v);
    }
    out += '}';
}

// Replaces the file's contents in place. Failures surface as filesystem_error carrying the path,
// including those that write_all reports as a plain system_error.
void write_text(const std::string& path, const std::string& text) {
    auto last_error = [] { return std::error_code(errno, std::generic_category()); };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw fs::filesystem_error("cannot create", path, last_error());
    try {
        write_all(fd, text.data(), text.size());
    } catch (const std::system_error& e) {
        ::close(fd);
        throw fs::filesystem_error("cannot write", path, e.code());
    }
    // Some file systems report a failed write only on closing, so the result of close counts as
    // part of the write.
    if (::close(fd) != 0) throw fs::filesystem_error("cannot write", path, last_error());
}

}  // namespace

// All four members are encoded before the archive is opened, so a table of the wrong width throws
// without touching an existing faces.npz.
void write_faces(const std::string& work, const FacesFile& f) {
    const std::string path = faces_path(work);
    // The buffers must outlive zip_close, which compresses them.
    const std::array<std::pair<const char*, std::string>, 4> members = {{
        {"rows.npy", table_npy(f.rows, 16, "rows")},
        {"embs.npy", table_npy(f.embs, 128, "embs")},
        {"n.npy", npy("<i8", "()", &f.n, sizeof f.n)},
        {"pref.npy", table_npy(f.pref, 128, "pref")},
    }};
    // libzip writes a temporary file beside `path` and renames it on close.
    Zip za = open_zip(path, ZIP_CREATE | ZIP_TRUNCATE);
    for (const auto& [name, bytes] : members) {
        // The final 0 leaves the buffer in the ownership of members; libzip only points at it.
        zip_source_t* src = zip_source_buffer(za.get(), bytes.data(), bytes.size(), 0);
        if (!src) zip_fail(path, zip_get_error(za.get()));
        const zip_int64_t index = zip_file_add(za.get(), name, src, 0);
        // The archive takes over src only when the add succeeds, so after a failure it has to be
        // freed here.
        if (index < 0) {
            zip_source_free(src);
            zip_fail(path, zip_get_error(za.get()));
        }
        // zlib's default level; libzip would take 0 as its own default, 9.
        if (zip_set_file_compression(za.get(), index, ZIP_CM_DEFLATE, 6) != 0) zip_fail(path, zip_get_error(za.get()));
    }
    // A failed zip_close leaves the archive open and still owned by za, which then discards it.
    // After success it must be released, or it would be freed twice.
    if (zip_close(za.get()) != 0) zip_fail(path, zip_get_error(za.get()));
    za.release();  // closed and freed by zip_close
}

FacesFile read_faces(const std::string& work) {
    const std::string path = faces_path(work);
    Zip za = open_zip(path, ZIP_RDONLY);
    auto table = [&](const char* name, int width) {
        const std::string where = path + ": " + name;
        return table_of(read_member(za.get(), where, name), width, where);
    };
    FacesFile f;
    f.rows = table("rows.npy", 16);
    f.embs = table("embs.npy", 128);
    f.n = frame_count_of(za.get(), path);
    f.pref = table("pref.npy", 128);
    return f;
}

long long read_frame_count(const std::string& work) {
    const std::string path = faces_path(work);
    // The temporary Zip lives until the end of the full expression, so the pointer stays valid
    // throughout the call. The tables are not unpacked.
    return frame_count_of(open_zip(path, ZIP_RDONLY).get(), path);
}

std::string shortest_repr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The shortest digits that read back as v, then Python's repr layout.
    std::array<char, 32> buf;
    // Without a precision, to_chars gives the shortest digits that round-trip: 29.97 becomes
    // "2.997e+01". The longest double takes 24 characters, so the buffer always suffices.
    const char* end = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific).ptr;
    const std::string_view sci(buf.data(), end - buf.data());
    const size_t e_at = sci.find('e');
    int exp = 0;
    // from_chars accepts a minus but no plus, so a plus is skipped: "e+01" gives 1 and "e-05"
    // gives -5.
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), end, exp);
    if (exp < -4 || exp >= 16) return std::string(sci);  // "1e-05", "1.5e+16"

    std::string_view mantissa = sci.substr(0, e_at);
    std::string out;
    // The sign is set aside so that the layout below counts digits only. Negative zero keeps it
    // and becomes "-0.0".
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits(1, mantissa.front());
    if (mantissa.size() > 2) digits += mantissa.substr(2);  // skip the point
    // For 0.00025 the digits are "25" and exp is -4, so three zeros follow the point.
    if (exp < 0) return out + "0." + std::string(-exp - 1, '0') + digits;
    // The number of digits before the point. 1500 has digits "15" and whole 4, giving "1500.0";
    // 29.97 has "2997" and whole 2, giving "29.97".
    const size_t whole = exp + 1;
    if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

// Keys and their order are fixed here by hand. The type of each field picks the put overload, so
// turning an integer field into a double would change 25 to 25.0 in the file.
std::string meta_text(const MetaFile& m) {
    std::string out = "{\"info\": {\"fps\": ";
    put(out, m.info.fps);
    out += ", \"n\": ";
    put(out, m.info.n);
    out += ", \"W\": ";
    put(out, m.info.W);
    out += ", \"H\": ";
    put(out, m.info.H);
    out += ", \"sec\": ";
    put(out, m.info.sec);
    out += "}, \"cuts\": ";
    put(out, m.cuts);
    out += ", \"shot_stats\": ";
    put(out, m.shot_stats);
    out += ", \"texts\": ";
    put(out, m.texts);
    out += ", \"keeplogo\": ";
    put(out, m.keeplogo);
    out += '}';
    return out;
}

void write_meta(const std::string& work, const MetaFile& m) { write_text(meta_path(work), meta_text(m)); }

void write_work(const std::string& work, const FacesFile& f, const MetaFile& m) {
    const std::string text = meta_text(m);
    write_faces(work, f);
    // Writes the finished text directly, as write_meta would format it a second time.
    write_text(meta_path(work), text);
}

nlohmann::json read_meta(const std::string& work) { return nlohmann::json::parse(read_bytes(meta_path(work))); }

}  // namespace engine
