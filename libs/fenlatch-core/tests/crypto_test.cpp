// Credential decryption with the key text from the environment: formats,
// keys, the fallback retry and the padding rules. Nothing here reaches the
// database or the key store (an environment key is always set or the input
// fails before a key is chosen).
#include "fenlatch_core/crypto.hpp"

#include "fenlatch_test/credentials.hpp"
#include "fenlatch_test/support.hpp"

namespace crypto = fenlatch_core::crypto;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::vector<std::uint8_t> kIv = bytes("0123456789abcdef");

std::vector<std::uint8_t> aes_encrypt(std::string_view plain, std::string_view key_text,
                                      std::span<const std::uint8_t> iv, bool pad = true) {
  return fenlatch_test::aes256_cbc_encrypt(plain, key_text, iv, pad);
}

std::string stored_form(std::string_view plain, std::string_view key_text) {
  return fenlatch_test::stored_credential(plain, key_text, kIv);
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Case {
  const char* name;
  std::string input;
  const char* s3_key;        // S3_ENCRYPTION_KEY
  const char* role_key;      // SUPABASE_SERVICE_ROLE_KEY
  const char* fallback_key;  // FENLATCH_FALLBACK_KEY
  std::string expected;
  const char* stderr_has;  // nullptr: nothing printed
};

}  // namespace

TEST(DecryptCredential, Table) {
  const std::string secret = "AKIA-secret-ÅØ";
  const std::vector<Case> cases = {
      {"empty", "", "k", nullptr, nullptr, "", nullptr},
      {"plain text passes through", "plain-value", "k", nullptr, nullptr, "plain-value", nullptr},
      {"valid with S3 key", stored_form(secret, "s3-key"), "s3-key", nullptr, nullptr, secret, nullptr},
      {"upper-case hex", upper(stored_form(secret, "s3-key")), "s3-key", nullptr, nullptr, secret, nullptr},
      {"key text used exactly as set, blanks included", stored_form(secret, " s3-key "), " s3-key ", nullptr,
       nullptr, secret, nullptr},
      {"blank S3 key falls to the service-role key", stored_form(secret, "role-key"), "   ", "role-key", nullptr,
       secret, nullptr},
      {"wrong key retried with the fallback", stored_form(secret, "fallback-key"), "s3-key", nullptr,
       "fallback-key", secret, nullptr},
      {"wrong key and no fallback configured", stored_form(secret, "other"), "s3-key", nullptr, nullptr, "",
       "Decryption failed for ciphertext"},
      {"wrong key and wrong fallback", stored_form(secret, "other"), "s3-key", nullptr, "fallback-key", "",
       "Decryption failed for ciphertext"},
      {"two colons", "00:11:22", "k", nullptr, nullptr, "", "Invalid ciphertext format (expected iv:encrypted_data)"},
      {"plain value with one colon", "user:pass", "k", nullptr, nullptr, "", "Failed to decode IV hex string"},
      {"odd IV digits", "abc:00112233445566778899aabbccddeeff", "k", nullptr, nullptr, "",
       "Failed to decode IV hex string"},
      {"bad payload hex", crypto::encode_hex(kIv) + ":0g", "k", nullptr, nullptr, "",
       "Failed to decode encrypted hex payload"},
      {"eight-byte IV", "0011223344556677:" + crypto::encode_hex(aes_encrypt("x", "k", kIv)), "k", nullptr, "f",
       "", "Decryption failed for ciphertext"},
      {"empty ciphertext", crypto::encode_hex(kIv) + ":", "k", nullptr, nullptr, "",
       "Decryption failed for ciphertext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fenlatch_test::ScopedEnv s3(crypto::ENV_S3_ENCRYPTION_KEY, c.s3_key);
    fenlatch_test::ScopedEnv role(crypto::ENV_SERVICE_ROLE_KEY, c.role_key);
    fenlatch_test::ScopedEnv fb(crypto::ENV_FALLBACK_KEY, c.fallback_key);
    testing::internal::CaptureStderr();
    const std::string got = crypto::decrypt_credential(c.input);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.expected);
    if (c.stderr_has == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(std::string("[Crypto Error] ") + c.stderr_has), std::string::npos) << err;
      EXPECT_EQ(err.back(), '\n');
    }
    // A failure report never shows the keys or the value.
    for (const char* k : {c.s3_key, c.role_key, c.fallback_key}) {
      if (k != nullptr && std::string_view(k).size() >= 5) {
        EXPECT_EQ(err.find(k), std::string::npos) << k;
      }
    }
    EXPECT_EQ(err.find(secret), std::string::npos);
  }
}

TEST(DecryptAes, PaddingLengthAndUtf8Rules) {
  const std::string key = "k";
  auto block_with_tail = [&](std::string tail) {
    std::string block(16 - tail.size(), 'a');
    return aes_encrypt(block + tail, key, kIv, /*pad=*/false);
  };
  struct Raw {
    const char* name;
    std::vector<std::uint8_t> iv;
    std::vector<std::uint8_t> ct;
    std::optional<std::string> expected;
  };
  const std::vector<Raw> cases = {
      {"valid PKCS#7", kIv, aes_encrypt("hello", key, kIv), "hello"},
      {"full padding block", kIv, aes_encrypt("0123456789abcdef", key, kIv), "0123456789abcdef"},
      {"last byte zero", kIv, block_with_tail(std::string(1, '\0')), std::nullopt},
      {"last byte 17", kIv, block_with_tail("\x11"), std::nullopt},
      {"padding bytes differ", kIv, block_with_tail("\x02\x03\x03"), std::nullopt},
      {"plain text not UTF-8", kIv, aes_encrypt("\xff\xfe", key, kIv), std::nullopt},
      {"IV of 15 bytes", std::vector<std::uint8_t>(kIv.begin(), kIv.end() - 1), aes_encrypt("x", key, kIv),
       std::nullopt},
      {"ciphertext not a block multiple", kIv,
       [&] {
         auto c = aes_encrypt("x", key, kIv);
         c.pop_back();
         return c;
       }(),
       std::nullopt},
      {"empty ciphertext", kIv, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypto::decrypt_aes256_cbc_sha256_key(c.iv, c.ct, key), c.expected);
  }
}

TEST(Hex, RoundTripAndRejects) {
  const auto digest = crypto::sha256("abc");
  EXPECT_EQ(crypto::encode_hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::decode_hex("00fFaB"), (std::vector<std::uint8_t>{0x00, 0xff, 0xab}));
  EXPECT_EQ(crypto::decode_hex(""), std::vector<std::uint8_t>{});
  for (const char* bad : {"0", "0g", "  ", "-1"}) EXPECT_FALSE(crypto::decode_hex(bad).has_value()) << bad;
}
