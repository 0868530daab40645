// Hashes and signatures for the journal, from the system's libcrypto.
//
// SHA-256 chains the journal's entries and identifies the bytes of each
// write; Ed25519 seals the chain. Nothing here is hand-written crypto: it
// is a thin layer over OpenSSL's EVP interface, so a build for another
// system would bring its own file beside this header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/failure.h"

namespace tallyport::platform {

using Digest = std::array<unsigned char, 32>;

// A SHA-256 fed in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Add(const void* data, std::size_t len);
    void Add(std::string_view bytes) { Add(bytes.data(), bytes.size()); }
    // The digest of everything added; the hash starts again empty.
    Digest Finish();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

Digest Sha256Of(std::string_view bytes);
// The SHA-256 and length of the file at `path` (not through a link at its
// name), read in pieces; a failure when it cannot be read.
Failure HashFile(const std::string& path, Digest& digest, std::uint64_t& size);
// Lower-case hex, two digits a byte.
std::string Hex(const unsigned char* data, std::size_t len);
inline std::string Hex(const Digest& d) {
    return Hex(d.data(), d.size());
}
// The same into `out`, which has room for 2 * len characters.
void HexTo(const unsigned char* data, std::size_t len, char* out);
// The bytes of lower-case or upper-case hex; false when `hex` is not that.
bool FromHex(std::string_view hex, std::string& bytes);
// The digest that 64 hex digits spell; false (and `digest` as it was) for
// anything else.
bool DigestOfHex(std::string_view hex, Digest& digest);

// An Ed25519 key pair kept in two files: the private key (PEM, mode 0600)
// and the public key (PEM) beside it.
class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;

    // Reads the key from `privatePath`, or makes one there (and its public
    // half at `publicPath`) when there is none. A failure when neither
    // works; a file that is another user's, a link, or open to
    // others is refused, and so is a folder another user may write (this
    // user's own folder is closed to others first).
    Failure LoadOrCreate(const std::string& privatePath, const std::string& publicPath);
    bool Usable() const { return key_ != nullptr; }
    // The raw 32-byte public key, in hex.
    const std::string& PublicHex() const { return publicHex_; }
    // The public key as PEM, made from the key itself: journal.pub may be
    // missing, another key's, or no file at all.
    std::string PublicPem() const;
    // The 64-byte signature of `message`, in hex; empty when unusable.
    std::string Sign(std::string_view message) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
    std::string publicHex_;
};

// A folder a key may be kept in: this user's (or root's), and writable by
// no one else, who could otherwise swap the key for one of their own.
// A failure naming the folder and why when it is not.
Failure KeyFolderIsPrivate(const std::string& folder);

// Whether `signatureHex` is the Ed25519 signature of `message` by the
// public key `publicHex` (both hex).
bool VerifySignature(std::string_view publicHex, std::string_view message,
                     std::string_view signatureHex);
// The raw public key (hex) in a PEM file of a public or a private key, in
// `publicHex`; a failure naming the file when it holds none.
Failure PublicKeyOfFile(const std::string& path, std::string& publicHex);
// The PEM of a raw Ed25519 public key given in hex, as journal.pub holds
// it; empty when `publicHex` is no such key.
std::string PublicPemOfHex(std::string_view publicHex);

}  // namespace tallyport::platform
