// SHA256_Init and the rest are deprecated in favour of EVP, but only they
// hash a short message at the cost of its blocks (see Sha256 below).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto.h"
#include "platform/files.h"

namespace tallyport::platform {
namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;
// A key file is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kKeyFileLimit = std::size_t{16} * 1024;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string RawPublicHex(EVP_PKEY* key) {
    unsigned char raw[kPublicKeySize];
    std::size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) return {};
    return Hex(raw, len);
}

// Reads a small file without following a link at its name. With
// `privateFile`, only this user's file that no one else may read. Its code
// is the errno of the open (ENOENT: there is none), or 0 for a refusal.
Failure ReadKeyFile(const std::string& path, bool privateFile, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        return {nullptr, err, path, err == ELOOP ? "is a link" : ""};
    }
    struct stat st {};
    Failure result;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result = {nullptr, 0, path, "not a regular file"};
    } else if (privateFile && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
        result = {nullptr, 0, path, "must be this user's and closed to others (mode 0600)"};
    } else if (st.st_size > static_cast<off_t>(kKeyFileLimit)) {
        result = {nullptr, 0, path, "too large for a key"};
    } else {
        text.resize(static_cast<std::size_t>(st.st_size));
        const ssize_t n = ::read(fd, text.data(), text.size());
        // Said with the system's words, yet no open's errno: not "none yet".
        if (n != static_cast<ssize_t>(text.size())) {
            result = {nullptr, 0, path, std::strerror(n < 0 ? errno : EIO)};
        }
    }
    ::close(fd);
    return result;
}

Pkey ParsePem(const std::string& text, bool privateKey) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return nullptr;
    EVP_PKEY* key = privateKey ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                               : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    Pkey owned(key);
    if (owned && EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return nullptr;
    return owned;
}

std::string PemOf(EVP_PKEY* key, bool privateKey) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    const int ok =
        privateKey ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                   : PEM_write_bio_PUBKEY(bio.get(), key);
    if (ok != 1) return {};
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// Puts `text` at `path` whole, with `mode`, through a file of its own
// beside it: linked into place, so a key another station made meanwhile is
// never replaced (EEXIST), or renamed over the old one with `replace`.
int PlaceFile(const std::string& path, const std::string& text, mode_t mode, bool replace) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return errno;
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    if (err == 0 && !WriteWhole(fd, text.data(), text.size()).ok()) err = EIO;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0) {
        const int rc = replace ? ::rename(temporary.c_str(), path.c_str())
                               : ::link(temporary.c_str(), path.c_str());
        if (rc != 0) err = errno;
    }
    ::unlink(temporary.c_str());
    return err;
}

// The value of each hex digit, and kNoDigit for every other byte.
constexpr unsigned char kNoDigit = 0xff;
struct HexValues {
    unsigned char of[256];
    constexpr HexValues() : of() {
        for (int c = 0; c < 256; ++c) {
            int v = kNoDigit;
            if (c >= '0' && c <= '9') v = c - '0';
            if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
            if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
            of[c] = static_cast<unsigned char>(v);
        }
    }
};
constexpr HexValues kHexValues;
// The two digits of each byte.
struct HexPairs {
    char of[256][2];
    constexpr HexPairs() : of() {
        constexpr char kDigits[] = "0123456789abcdef";
        for (int b = 0; b < 256; ++b) {
            of[b][0] = kDigits[b >> 4];
            of[b][1] = kDigits[b & 15];
        }
    }
};
constexpr HexPairs kHexPairs;

// The bytes of `hex` into `out` (hex.size() / 2 of them); false, with `out`
// partly written, when a character is no hex digit.
bool DecodeHex(std::string_view hex, unsigned char* out) {
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const unsigned hi = kHexValues.of[static_cast<unsigned char>(hex[i])];
        const unsigned lo = kHexValues.of[static_cast<unsigned char>(hex[i + 1])];
        if ((hi | lo) > 15) return false;
        *out++ = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

// The system's OpenSSL configuration is not loaded: nothing of it applies
// to a hash and a signature, and reading it costs memory in every station.
// Done at the first hash, which comes before any key is read.
void InitCrypto() {
    static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    (void)done;
}

}  // namespace

// The low-level SHA-256 rather than EVP's: OpenSSL 3.0 makes and frees the
// provider's context at every EVP_DigestInit_ex, which costs a journal
// line or a record about as much again as hashing its bytes, and verify
// takes two digests for every record written.
struct Sha256::Context {
    SHA256_CTX sha;
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
    InitCrypto();
    SHA256_Init(&ctx_->sha);
}

Sha256::~Sha256() = default;

void Sha256::Add(const void* data, std::size_t len) {
    SHA256_Update(&ctx_->sha, data, len);
}

Digest Sha256::Finish() {
    Digest d{};
    SHA256_Final(d.data(), &ctx_->sha);
    SHA256_Init(&ctx_->sha);
    return d;
}
// One context for every one-shot digest of the thread.
Digest Sha256Of(std::string_view bytes) {
    thread_local Sha256 hash;
    hash.Add(bytes);
    return hash.Finish();
}

Failure HashFile(const std::string& path, Digest& digest, std::uint64_t& size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {"open", errno, path};
    Sha256 hash;
    size = 0;
    char buf[64 * 1024];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n <= 0) continue;
        hash.Add(buf, static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
    const int err = n < 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return {"read", err, path};
    digest = hash.Finish();
    return {};
}

std::string Hex(const unsigned char* data, std::size_t len) {
    std::string out(len * 2, '0');
    HexTo(data, len, out.data());
    return out;
}

void HexTo(const unsigned char* data, std::size_t len, char* out) {
    for (std::size_t i = 0; i < len; ++i) std::memcpy(out + 2 * i, kHexPairs.of[data[i]], 2);
}

bool FromHex(std::string_view hex, std::string& bytes) {
    if (hex.size() % 2 != 0) return false;
    bytes.resize(hex.size() / 2);
    if (DecodeHex(hex, reinterpret_cast<unsigned char*>(bytes.data()))) return true;
    bytes.clear();
    return false;
}

bool DigestOfHex(std::string_view hex, Digest& digest) {
    Digest d{};
    if (hex.size() != 2 * d.size() || !DecodeHex(hex, d.data())) return false;
    digest = d;
    return true;
}

struct SigningKey::Key {
    Pkey pkey;
};

SigningKey::SigningKey() = default;
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

Failure KeyFolderIsPrivate(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {nullptr, errno, folder};
    if (!S_ISDIR(st.st_mode)) return {nullptr, 0, folder, "not a folder"};
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return {nullptr, 0, folder, "belongs to another user"};
    }
    if ((st.st_mode & 022) != 0) return {nullptr, 0, folder, "other users may write it"};
    return {};
}

Failure SigningKey::LoadOrCreate(const std::string& privatePath, const std::string& publicPath) {
    key_.reset();
    std::string text;
    const std::string folder = FolderOf(privatePath);
    MakeFolders(folder, 0700);
    // Our own folder made open by the umask is closed; another user's is
    // refused.
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && dir.st_uid == ::geteuid() &&
        (dir.st_mode & 022) != 0) {
        ::chmod(folder.c_str(), dir.st_mode & 07755);
    }
    if (Failure refused = KeyFolderIsPrivate(folder); !refused.ok()) return refused;
    Failure read;
    for (int attempt = 0; attempt < 2; ++attempt) {
        read = ReadKeyFile(privatePath, true, text);
        if (read.ok()) {
            Pkey pkey = ParsePem(text, true);
            if (!pkey) return {nullptr, 0, privatePath, "not an Ed25519 private key"};
            publicHex_ = RawPublicHex(pkey.get());
            key_ = std::make_unique<Key>(Key{std::move(pkey)});
            // The public half is made again where it went missing.
            struct stat st {};
            if (::lstat(publicPath.c_str(), &st) != 0) {
                PlaceFile(publicPath, PemOf(key_->pkey.get(), false), 0644, true);
            }
            return {};
        }
        if (read.code != ENOENT) return read;
        // None yet: make one. Another station may make it at the same
        // moment; then its key is read instead.
        Pkey made;
        EVP_PKEY* raw = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
            return {nullptr, 0, {}, "cannot make a signing key"};
        }
        made.reset(raw);
        MakeFolders(FolderOf(privatePath), 0700);
        const int err = PlaceFile(privatePath, PemOf(made.get(), true), 0600, false);
        if (err == 0) PlaceFile(publicPath, PemOf(made.get(), false), 0644, true);
        if (err != 0 && err != EEXIST) return {nullptr, err, privatePath};
    }
    return read;
}

std::string SigningKey::PublicPem() const {
    return key_ ? PemOf(key_->pkey.get(), false) : std::string();
}

std::string SigningKey::Sign(std::string_view message) const {
    if (!key_) return {};
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char sig[kSignatureSize];
    std::size_t len = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        return {};
    }
    return Hex(sig, len);
}

bool VerifySignature(std::string_view publicHex, std::string_view message,
                     std::string_view signatureHex) {
    std::string raw, sig;
    if (!FromHex(publicHex, raw) || raw.size() != kPublicKeySize) return false;
    if (!FromHex(signatureHex, sig) || sig.size() != kSignatureSize) return false;
    Pkey key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

Failure PublicKeyOfFile(const std::string& path, std::string& publicHex) {
    std::string text;
    if (Failure read = ReadKeyFile(path, false, text); !read.ok()) return read;
    Pkey key = ParsePem(text, false);
    if (!key) key = ParsePem(text, true);
    if (!key) return {nullptr, 0, path, "holds no Ed25519 key"};
    publicHex = RawPublicHex(key.get());
    return {};
}

std::string PublicPemOfHex(std::string_view publicHex) {
    std::string raw;
    if (!FromHex(publicHex, raw) || raw.size() != kPublicKeySize) return {};
    Pkey key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
    return key ? PemOf(key.get(), false) : std::string();
}

}  // namespace tallyport::platform
