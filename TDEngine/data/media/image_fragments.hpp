// Image fragments: how a photo file leaves the engine encrypted, for the backup service and for
// other users.  A JPEG is cut at its header segments so that its image data forms a fragment of
// its own (a metadata edit leaves that fragment and its ciphertext unchanged); any other file is
// one fragment.  Each fragment is encrypted under a key derived from its own Tiger digest, so
// whoever holds the plaintext hash can decrypt it and identical fragments encrypt identically.
//
// A fragment record is a JSON object: "plaintext" (binary), "plainhash" (base64 of the 24-byte
// Tiger digest of the plaintext, 32 characters), and after encryption "ciphertext" (binary) and
// "cipherhash" (32 characters of base64 of 24 bytes: Tiger of the ciphertext in the peer form,
// the first 24 bytes of its SHA-256 in the backup form).
//
// Key and IV from the digest D: key D[0..15], IV D[16..23] followed by 8 zero bytes; the cipher
// is comm's fragment cipher (AES-128-CBC, PKCS#7 padding).
//
// Thread-safety: free functions on their arguments; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TDEngine/data/image_tables.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

namespace Data::Lib {

enum class cipher_hash_form { peer, backup };

// The hash text of `bytes` in the backup form (SHA-256, first 24 bytes, base64).
std::string backup_hash(const void* bytes, std::size_t length);
// The hash text of `bytes` in the peer form (Tiger, base64): a file's stored hash.
std::string tiger_hash(const void* bytes, std::size_t length);

// Appends the fragment records of the file `plaintext` to `out`, in file order.  A JPEG (first
// byte 0xFF) gives records with "plaintext" only; any other file one record that also carries
// "plainhash" = `file_hash`.  Requires (asserted) a non-empty file.
void fragment_image(const std::string& file_hash, std::vector<json::value>& out,
                    const stdx::binary& plaintext);

// Encrypts the record in place: computes "plainhash" unless it is a string, then adds
// "ciphertext" and "cipherhash" of the form.  json::bad_get when "plaintext" is not binary;
// std::invalid_argument "invalid plaintext hash" when "plainhash" is not the base64 text of 24
// bytes; std::runtime_error "<EVP step> failed" when the cipher fails.
void encrypt_fragment(json::value& record, cipher_hash_form form);

// The plaintext of `ciphertext`, whose Tiger hash text must equal `plain_hash` exactly.
// std::invalid_argument "invalid plaintext hash" when the text is not base64 of 24 bytes;
// std::runtime_error "EVP_DecryptUpdate failed" / "EVP_DecryptFinal failed" (wrong key or
// damaged data) or "decrypt_fragment failed" (the result does not hash to `plain_hash`).
// Never returns bytes that do not.
stdx::binary decrypt_fragment(const std::string& plain_hash, const stdx::binary& ciphertext);

// decrypt_fragment for a ciphertext that arrives in pieces: feed() decrypts and hashes what has
// come so far, so that little is left to do once the last piece is in.  finish() gives the
// plaintext when the whole ciphertext decrypts and hashes to the plain hash, with the two DEBUG
// lines decrypt_fragment writes then ("decrypt_fragment: ciphertext size: ", "...: plaintext
// size: "), else nothing and no line: the caller then runs decrypt_fragment, whose errors and
// log lines are the ones to give.  Throws nothing (bar std::bad_alloc).  One thread at a time.
class fragment_decryptor {
 public:
  // `size_hint`: the ciphertext's expected size (room for its plaintext is reserved).
  fragment_decryptor(const std::string& plain_hash, std::size_t size_hint);
  ~fragment_decryptor();
  fragment_decryptor(const fragment_decryptor&) = delete;
  fragment_decryptor& operator=(const fragment_decryptor&) = delete;

  // Takes the bytes of `ciphertext` beyond those of earlier calls; `ciphertext` holds the same
  // bytes every time, with more at its end.
  void feed(std::string_view ciphertext);
  // The plaintext of the whole `ciphertext` (fed or not), when it is the right one.
  std::optional<stdx::binary> finish(std::string_view ciphertext);

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// The photo at `row`'s cursor (file_hash, file_size and imageid selected) read from its verified
// file: cut and encrypted in the backup form (fragment_file), or whole as one record in the
// peer form (fragment_file_for_peer).  std::runtime_error "image file not available" when no
// file of the photo has its size and digest.
json::value fragment_file(const Images& row);
json::value fragment_file_for_peer(const Images& row);

}  // namespace Data::Lib
