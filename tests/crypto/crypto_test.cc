#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/certificate.h"
#include "crypto/encoding.h"
#include "crypto/keys.h"
#include "crypto/openssl_util.h"
#include "crypto/random.h"
#include "util/sha256.h"

namespace lorvane::crypto {
namespace {

// The 36-character lowercase text of a version 4 UUID with the RFC 4122 variant.
bool IsUuidV4(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Keypair NewKeypair() {
  auto pair = GenerateKeypair();
  EXPECT_TRUE(pair.has_value());
  return std::move(pair).value_or(Keypair{});
}

// --- encoding -----------------------------------------------------------------------------

TEST(EncodingTest, Base64RoundTripsTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
}

TEST(EncodingTest, Base64DecodeNamesTheFirstIllegalByte) {
  const std::pair<std::string, size_t> cases[] = {
      {"Zg", 2},       {"Zg=", 2},      {"Z===", 1},   {"=AAA", 0},  {"Zm=v", 2},
      {"Zg==Zg==", 2}, {"Zm9v!A==", 4}, {"Zm9v\n", 4}, {"Zm9 v", 3}, {"Zm9v Zm9v", 4},
  };
  for (const auto& [text, offset] : cases) {
    SCOPED_TRACE(text);
    auto decoded = Base64Decode(text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(),
              "illegal base64 data at input byte " + std::to_string(offset));
  }
}

// --- random -------------------------------------------------------------------------------

TEST(RandomTest, NewUUIDGivesDistinctVersion4Texts) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(IsUuidV4(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// --- keys ---------------------------------------------------------------------------------

TEST(KeypairTest, GeneratedPairHasSeedThenPublicKeyAndRoundTripsThroughBase64) {
  Keypair pair = NewKeypair();
  ASSERT_EQ(pair.public_key.size(), 32u);
  ASSERT_EQ(pair.private_key.size(), 64u);
  EXPECT_TRUE(
      std::equal(pair.public_key.begin(), pair.public_key.end(), pair.private_key.begin() + 32));
  EXPECT_EQ(pair.PublicKeyString().size(), 44u);
  EXPECT_EQ(pair.PrivateKeyString().size(), 88u);

  auto loaded = LoadKeypair(pair.PublicKeyString(), pair.PrivateKeyString());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, pair);
  EXPECT_NE(NewKeypair().public_key, pair.public_key);
}

// Test vectors 1 and 2 of RFC 8032 (pure Ed25519).
TEST(KeypairTest, SignMatchesPublishedEd25519Vectors) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.public_key);
    Keypair pair{FromHex(c.public_key), Concat(FromHex(c.seed), FromHex(c.public_key))};
    Bytes message = FromHex(c.message);
    auto signature = pair.Sign(message);
    ASSERT_TRUE(signature.has_value()) << signature.error().message();
    EXPECT_EQ(util::HexEncode(*signature), c.signature);
    EXPECT_TRUE(pair.Verify(message, *signature));
  }
}

TEST(KeypairTest, VerifyRejectsTamperingOtherKeysAndWrongLengths) {
  Keypair pair = NewKeypair();
  const std::string message = "challenge-1234";
  auto signed_message = pair.Sign(message);
  ASSERT_TRUE(signed_message.has_value());
  const Bytes signature = *signed_message;
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(pair.Verify(message, signature));

  Bytes flipped = signature;
  flipped[10] ^= 0x01;
  EXPECT_FALSE(pair.Verify(message, flipped));
  EXPECT_FALSE(pair.Verify("challenge-1235", signature));
  EXPECT_FALSE(NewKeypair().Verify(message, signature));

  const std::pair<size_t, size_t> lengths[] = {{31, 64}, {33, 64}, {0, 64},
                                               {32, 63}, {32, 65}, {32, 0}};
  for (auto [public_size, signature_size] : lengths) {
    SCOPED_TRACE(testing::Message() << public_size << "/" << signature_size);
    Keypair odd = pair;
    odd.public_key.resize(public_size);
    Bytes odd_signature = signature;
    odd_signature.resize(signature_size);
    EXPECT_FALSE(odd.Verify(message, odd_signature));
  }
}

TEST(KeypairTest, SignRefusesAPrivateKeyOfTheWrongLength) {
  Keypair pair = NewKeypair();
  pair.private_key.resize(32);
  auto signature = pair.Sign("x");
  ASSERT_FALSE(signature.has_value());
  EXPECT_EQ(signature.error().message(), "invalid private key length 32");
}

TEST(KeypairTest, LoadKeypairReportsThePublicKeyFirstAndRefusesWrongLengths) {
  Keypair pair = NewKeypair();
  const std::string pub = pair.PublicKeyString();
  const std::string priv = pair.PrivateKeyString();
  auto b64 = [](size_t n) { return Base64Encode(Bytes(n, 7)); };
  struct Case {
    std::string public_key, private_key, error;
  };
  const Case cases[] = {
      {"!!!!", priv, "failed to decode public key: illegal base64 data at input byte 0"},
      {pub, "!!!!", "failed to decode private key: illegal base64 data at input byte 0"},
      {"!!!!", "!!!!", "failed to decode public key: illegal base64 data at input byte 0"},
      {b64(31), priv, "failed to decode public key: invalid key length 31"},
      {b64(33), priv, "failed to decode public key: invalid key length 33"},
      {"", priv, "failed to decode public key: invalid key length 0"},
      {pub, b64(63), "failed to decode private key: invalid key length 63"},
      {pub, b64(32), "failed to decode private key: invalid key length 32"},
      {b64(31), b64(63), "failed to decode public key: invalid key length 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto loaded = LoadKeypair(c.public_key, c.private_key);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), c.error);
  }
}

// --- certificate --------------------------------------------------------------------------

X509Ptr ParseCertificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

EvpPkeyPtr ParsePrivateKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

time_t ToUnix(const ASN1_TIME* t) {
  struct tm parts = {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &parts), 1);
  return timegm(&parts);
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != text.npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = std::time(nullptr);
    auto tls = GenerateTLSCertificate(pair_, kName);
    after_ = std::time(nullptr);
    ASSERT_TRUE(tls.has_value()) << tls.error().message();
    tls_ = *tls;
    cert_ = ParseCertificate(tls_.cert_pem);
    ASSERT_NE(cert_, nullptr);
  }

  static constexpr char kName[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  Keypair pair_ = NewKeypair();
  TlsCertificate tls_;
  X509Ptr cert_;
  time_t before_ = 0, after_ = 0;
};

TEST_F(CertificateTest, IsAVersion3SelfSignedCertificateForTheDeviceKey) {
  EXPECT_TRUE(tls_.cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(CountOf(tls_.cert_pem, "-----BEGIN"), 1u);
  EXPECT_EQ(X509_get_version(cert_.get()), X509_VERSION_3);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert_.get())), 1);

  const X509_NAME* subject = X509_get_subject_name(cert_.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                        static_cast<size_t>(ASN1_STRING_length(cn))),
            kName);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert_.get())), 0);

  EVP_PKEY* public_key = X509_get0_pubkey(cert_.get());
  ASSERT_NE(public_key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_id(public_key), EVP_PKEY_ED25519);
  Bytes raw(32);
  size_t raw_length = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(public_key, raw.data(), &raw_length), 1);
  EXPECT_EQ(raw, pair_.public_key);
  EXPECT_EQ(X509_get_signature_nid(cert_.get()), NID_ED25519);
  EXPECT_EQ(X509_verify(cert_.get(), public_key), 1);
}

TEST_F(CertificateTest, IsValidFromNowFor3650Days) {
  time_t not_before = ToUnix(X509_get0_notBefore(cert_.get()));
  EXPECT_GE(not_before, before_);
  EXPECT_LE(not_before, after_);
  int days = -1, seconds = -1;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert_.get()),
                           X509_get0_notAfter(cert_.get())),
            1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(seconds, 0);
}

TEST_F(CertificateTest, CarriesExactlyTheThreeUsageExtensionsInOrder) {
  const std::tuple<int, bool> want[] = {
      {NID_key_usage, true}, {NID_ext_key_usage, false}, {NID_basic_constraints, true}};
  ASSERT_EQ(X509_get_ext_count(cert_.get()), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    X509_EXTENSION* ext = X509_get_ext(cert_.get(), i);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), std::get<0>(want[i]));
    EXPECT_EQ(X509_EXTENSION_get_critical(ext) == 1, std::get<1>(want[i]));
  }
  for (int nid : {NID_subject_key_identifier, NID_authority_key_identifier, NID_subject_alt_name}) {
    EXPECT_EQ(X509_get_ext_by_NID(cert_.get(), nid, -1), -1) << OBJ_nid2sn(nid);
  }

  EXPECT_EQ(X509_get_key_usage(cert_.get()), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});

  std::unique_ptr<EXTENDED_KEY_USAGE, CFree<&EXTENDED_KEY_USAGE_free>> usage(
      static_cast<EXTENDED_KEY_USAGE*>(
          X509_get_ext_d2i(cert_.get(), NID_ext_key_usage, nullptr, nullptr)));
  ASSERT_NE(usage, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(usage.get()), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(usage.get(), 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(usage.get(), 1)), NID_client_auth);

  BasicConstraintsPtr constraints(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert_.get(), NID_basic_constraints, nullptr, nullptr)));
  ASSERT_NE(constraints, nullptr);
  EXPECT_EQ(constraints->ca, 0);
  EXPECT_EQ(constraints->pathlen, nullptr);
  // Not a CA, no path length: the value is an empty SEQUENCE.
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert_.get(), 2));
  EXPECT_EQ(
      Bytes(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value)),
      (Bytes{0x30, 0x00}));
}

TEST_F(CertificateTest, KeyIsThePkcs8FormOfTheDeviceSeedAndMatchesTheCertificate) {
  EXPECT_TRUE(tls_.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(tls_.key_pem.ends_with("-----END PRIVATE KEY-----\n"));
  EXPECT_EQ(CountOf(tls_.key_pem, "-----BEGIN"), 1u);
  EvpPkeyPtr key = ParsePrivateKey(tls_.key_pem);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_id(key.get()), EVP_PKEY_ED25519);
  Bytes seed(32);
  size_t seed_length = seed.size();
  ASSERT_EQ(EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &seed_length), 1);
  EXPECT_EQ(seed, Bytes(pair_.private_key.begin(), pair_.private_key.begin() + 32));
  EXPECT_EQ(X509_check_private_key(cert_.get(), key.get()), 1);
}

TEST(CertificateErrorsTest, RefusesKeypairsThatCannotSignForThemselves) {
  Keypair good = NewKeypair();
  Keypair mismatched = good;
  mismatched.public_key = NewKeypair().public_key;
  Keypair short_private = good;
  short_private.private_key.resize(63);
  Keypair short_public = good;
  short_public.public_key.resize(31);
  const std::pair<Keypair, std::string> cases[] = {
      {mismatched, "failed to create certificate: private key does not match public key"},
      {short_private, "failed to create certificate: invalid private key length 63"},
      {short_public, "failed to create certificate: invalid public key length 31"},
  };
  for (const auto& [pair, error] : cases) {
    SCOPED_TRACE(error);
    auto tls = GenerateTLSCertificate(pair, "device");
    ASSERT_FALSE(tls.has_value());
    EXPECT_EQ(tls.error().message(), error);
  }
  auto unnamed = GenerateTLSCertificate(good, "");
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().message(), "failed to create certificate: empty common name");
}

}  // namespace
}  // namespace lorvane::crypto
