// Tests and benchmarks only: photo-by-mail as the sender's engine makes it, for the fake mail
// service engine (TDEngine/testing/fake_mail.py).  Photos are encrypted under their own hash
// (the peer fragment form); a mail from account "acc-a" (link id "link-a") carries each photo's
// entry with its metadata encrypted under the mail's meta key, itself encrypted under MD5 of
// the link id.  Keys and IVs are the senders' format: zero IVs throughout.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "TDEngine/data/media/image_fragments.hpp"
#include "comm/crypto.hpp"
#include "icache/image.hpp"
#include "json/base64.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

namespace Logic::testing::parcelyn_mail {

inline std::string text(const stdx::binary& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
inline std::string hex(const stdx::binary& b) { return comm::hex_encode(b.data(), b.size()); }
inline std::string encode(const json::value& v) { return json::encode_json(v); }

// A JPEG of w x h pixels of noise at `quality`; `seed` makes photos differ.
inline stdx::binary jpeg(int w, int h, int seed, int quality = 90) {
  cv::Mat pixels(h, w, CV_8UC3);
  cv::RNG(static_cast<std::uint64_t>(seed)).fill(pixels, cv::RNG::UNIFORM, 0, 256);
  const XMPImage image(pixels);
  return Image::SaveJPEGData(image, quality);
}

// One photo as sent: the encrypted bytes under their own hash.
struct mailed_photo {
  stdx::binary plain;
  std::string plain_hash;
  stdx::binary sent;
  std::string sent_hash;
};

inline mailed_photo encrypt_photo(const stdx::binary& plain) {
  json::value record = json::value::make_object();
  record["plaintext"] = plain;
  Data::Lib::encrypt_fragment(record, Data::Lib::cipher_hash_form::peer);
  return {plain, std::string(record["plainhash"].get_string().view()),
          record["ciphertext"].as_binary(), std::string(record["cipherhash"].get_string().view())};
}

inline const stdx::binary& meta_key() {
  static const stdx::binary key(std::string("0123456789abcdef"));
  return key;
}

// Base64 of `plain` encrypted (AES-128-CBC) under `key` with a zero IV.
inline std::string zero_iv_cipher(const stdx::binary& key, const std::string& plain) {
  static const stdx::binary zero_iv(std::string(16, '\0'));
  return std::string(
      json::detail::base64_encode(comm::encrypt_fragment(plain.data(), plain.size(), key, zero_iv))
          .view());
}

// A file sent as it is, without meta: its mail entry, its bytes put into `files` (the fake's
// "files") under their own hash.
inline json::value plain_file(const stdx::binary& bytes, json::value& files) {
  const std::string hash = Data::Lib::tiger_hash(bytes.data(), bytes.size());
  json::value entry = json::value::make_object();
  entry["hash"] = hash;
  entry["size"] = json::value(static_cast<std::int64_t>(bytes.size()));
  json::value sent = json::value::make_object();
  sent["$binary"] = hex(bytes);
  files[hash] = sent;
  return entry;
}

// A mail of the photos from acc-a; the photos' bytes go into `files` (the fake's "files").
inline json::value mail(const json::value& id, const std::vector<mailed_photo>& photos,
                        json::value& files, std::int64_t udate = 1700000000) {
  json::value m = json::decode_json(R"({"header": {"from_account": "acc-a"}, "files": []})");
  m["id"] = id;
  m["header"]["udate"] = json::value(udate);
  m["header"]["meta_link"] =
      json::value(zero_iv_cipher(comm::md5_binary("link-a", 6), text(meta_key())));
  for (const mailed_photo& p : photos) {
    json::value meta = json::value::make_object();
    meta["hash"] = p.plain_hash;
    meta["size"] = json::value(static_cast<std::int64_t>(p.plain.size()));
    meta["name"] = "IMG.JPG";
    json::value entry = json::value::make_object();
    entry["hash"] = p.sent_hash;
    entry["size"] = json::value(static_cast<std::int64_t>(p.sent.size()));
    entry["meta"] = json::value(zero_iv_cipher(meta_key(), encode(meta)));
    m["files"].push_back(entry);
    json::value bytes = json::value::make_object();
    bytes["$binary"] = hex(p.sent);
    files[p.sent_hash] = bytes;
  }
  return m;
}

}  // namespace Logic::testing::parcelyn_mail
