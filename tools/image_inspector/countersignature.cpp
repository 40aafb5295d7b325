// The legacy Authenticode timestamp: a SignerInfo of the authority in the
// signer's unauthenticated attributes, whose signed attributes hold the
// digest of the signer's signature value and the signing time, and whose
// certificates travel in the signature's own certificate set.
#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "signature_trust.h"
#include "signing_policy.h"

namespace inspector {
namespace {

std::string Subject(X509* certificate) {
  char text[512];
  return X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text) != nullptr ? std::string(text)
                                                                                             : std::string();
}

// The authority's signature over its signed attributes (their DER, as a SET).
bool SignatureMatches(PKCS7_SIGNER_INFO* stamp, X509* authority, const EVP_MD* md) {
  unsigned char* attributes = nullptr;
  const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(PKCS7_get_signed_attributes(stamp)), &attributes,
                                   ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok = length > 0 && context != nullptr &&
                  EVP_DigestVerifyInit(context, nullptr, md, nullptr, X509_get0_pubkey(authority)) == 1 &&
                  EVP_DigestVerify(context, ASN1_STRING_get0_data(stamp->enc_digest),
                                   static_cast<size_t>(ASN1_STRING_length(stamp->enc_digest)), attributes,
                                   static_cast<size_t>(length)) == 1;
  EVP_MD_CTX_free(context);
  OPENSSL_free(attributes);
  return ok;
}

// Its message digest attribute is the digest of what it stamps: the
// signer's signature value.
bool StampsSigner(PKCS7_SIGNER_INFO* stamp, PKCS7_SIGNER_INFO* signer, const EVP_MD* md) {
  const ASN1_OCTET_STRING* digest = PKCS7_digest_from_attributes(PKCS7_get_signed_attributes(stamp));
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  return digest != nullptr &&
         EVP_Digest(ASN1_STRING_get0_data(signer->enc_digest),
                    static_cast<size_t>(ASN1_STRING_length(signer->enc_digest)), expected, &length, md, nullptr) == 1 &&
         static_cast<unsigned int>(ASN1_STRING_length(digest)) == length &&
         CRYPTO_memcmp(ASN1_STRING_get0_data(digest), expected, length) == 0;
}

// The authority's chain to the roots at the stamped time, for time
// stamping; its certificates' fingerprints go to timestamp->chain_sha256.
std::string ChainAt(X509* authority, STACK_OF(X509) * carried, const TrustFiles& trust, time_t seconds,
                    TimestampFacts* timestamp) {
  std::string error;
  X509_STORE* store = LoadAnchors(TimestampRoots(trust), &error);
  if (store == nullptr) return error;
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  bool ok = context != nullptr && X509_STORE_CTX_init(context, store, authority, carried) == 1;
  if (ok) {
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context), seconds);
    X509_VERIFY_PARAM_set_purpose(X509_STORE_CTX_get0_param(context), X509_PURPOSE_TIMESTAMP_SIGN);
    ok = X509_verify_cert(context) == 1;
    if (!ok) {
      error = std::string("the authority's chain does not verify: ") +
              X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
    }
  }
  // The certificates of the chain as far as it was built, trusted or not:
  // they are the authority's, not data hidden beside it.
  STACK_OF(X509)* chain = context != nullptr ? X509_STORE_CTX_get1_chain(context) : nullptr;
  for (int i = 0; i < sk_X509_num(chain); ++i) timestamp->chain_sha256.push_back(Fingerprint(sk_X509_value(chain, i)));
  if (ok && chain == nullptr) error = "the authority's chain cannot be read";
  sk_X509_pop_free(chain, X509_free);
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  return error;
}

std::string Verify(PKCS7_SIGNER_INFO* stamp, X509* authority, PKCS7* p7, PKCS7_SIGNER_INFO* signer,
                   const TrustFiles& trust, const ASN1_TYPE* time, TimestampFacts* timestamp) {
  if (authority == nullptr) return "the signature does not carry the authority's certificate";
  time_t seconds = 0;
  if (time == nullptr || (time->type != V_ASN1_UTCTIME && time->type != V_ASN1_GENERALIZEDTIME) ||
      !TimeOf(time->value.utctime, &seconds)) {
    return "it holds no signing time";
  }
  // The chain first, so that its certificates are known to be the
  // authority's whatever else fails.
  std::string chain = ChainAt(authority, p7->d.sign->cert, trust, seconds, timestamp);
  const EVP_MD* md = EVP_get_digestbyobj(stamp->digest_alg->algorithm);
  if (md == nullptr) return "its digest algorithm is unknown";
  bool sha1 = false;
  std::string weak = DigestProblem(EVP_MD_get_type(md), "its digest", &sha1);
  if (!weak.empty()) return weak;
  if (!SignatureMatches(stamp, authority, md)) return "the authority's signature does not verify";
  if (!StampsSigner(stamp, signer, md)) return "its message digest is not that of the signature it stamps";
  if (!chain.empty()) return chain;
  timestamp->unix_time = static_cast<int64_t>(seconds);
  return "";
}

}  // namespace

void ReadCountersignature(const std::string& der, PKCS7* p7, PKCS7_SIGNER_INFO* signer, const TrustFiles& trust,
                          TimestampFacts* timestamp) {
  timestamp->present = true;
  timestamp->kind = "legacy countersignature";
  timestamp->checked = !trust.cafile.empty();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS7_SIGNER_INFO* stamp = d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (stamp == nullptr) {
    timestamp->error = "the countersignature cannot be read";
    ERR_clear_error();
    return;
  }
  const ASN1_TYPE* time = PKCS7_get_signed_attribute(stamp, NID_pkcs9_signingTime);
  if (time != nullptr && (time->type == V_ASN1_UTCTIME || time->type == V_ASN1_GENERALIZEDTIME)) {
    timestamp->time = TimeText(time->value.utctime);
  }
  X509* authority = X509_find_by_issuer_and_serial(p7->d.sign->cert, stamp->issuer_and_serial->issuer,
                                                   stamp->issuer_and_serial->serial);
  if (authority != nullptr) timestamp->authority = Subject(authority);
  if (timestamp->checked) {
    timestamp->error = Verify(stamp, authority, p7, signer, trust, time, timestamp);
    timestamp->verified = timestamp->error.empty();
  }
  PKCS7_SIGNER_INFO_free(stamp);
  ERR_clear_error();
}

}  // namespace inspector
