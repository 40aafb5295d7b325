// PKCS7_verify checks the signer's signature, TS_RESP_verify_token an
// RFC 3161 timestamp; the signer's chain is built here from the roots alone,
// and Windows' own rules (signing_policy.h) are applied to it.
#include "signature_trust.h"

#include "signing_policy.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace inspector {
namespace {

std::string Oneline(const X509_NAME* name) {
  char text[512];
  return X509_NAME_oneline(name, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

// The first certificate of the signer, or null.
X509* Signer(PKCS7* p7) {
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
  X509* signer = sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  sk_X509_free(signers);
  ERR_clear_error();
  return signer;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = bio != nullptr ? BIO_get_mem_data(bio, &data) : 0;
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

}  // namespace

std::string LastError(const char* fallback) {
  std::string text;
  unsigned long code = 0;
  const char* data = nullptr;
  int flags = 0;
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    // The detail (a chain's "Verify error:...") says more than the reason.
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != 0) {
      text = data;
    } else if (text.empty() && ERR_reason_error_string(code) != nullptr) {
      text = ERR_reason_error_string(code);
    }
  }
  return text.empty() ? fallback : text;
}

X509_STORE* LoadAnchors(const std::string& file, std::string* error) {
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509_INFO)* entries = nullptr;
  BIO* in = BIO_new_file(file.c_str(), "r");
  if (in != nullptr) entries = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  int anchors = 0;
  for (int i = 0; store != nullptr && i < sk_X509_INFO_num(entries); ++i) {
    X509* certificate = sk_X509_INFO_value(entries, i)->x509;
    if (certificate != nullptr && X509_self_signed(certificate, 1) == 1 &&
        X509_STORE_add_cert(store, certificate) == 1) {
      ++anchors;
    }
  }
  sk_X509_INFO_pop_free(entries, X509_INFO_free);
  ERR_clear_error();
  if (store == nullptr || anchors == 0) {
    X509_STORE_free(store);
    *error = "no self-signed certificate to trust in " + file;
    return nullptr;
  }
  return store;
}

bool TimeOf(const ASN1_TIME* time, time_t* seconds) {
  struct tm parts = {};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return false;
  *seconds = timegm(&parts);
  return true;
}

std::string Fingerprint(X509* certificate) {
  unsigned char fingerprint[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::string hex;
  if (X509_digest(certificate, EVP_sha256(), fingerprint, &length) != 1) return hex;
  static const char* const digits = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[fingerprint[i] >> 4];
    hex += digits[fingerprint[i] & 0xF];
  }
  return hex;
}

std::string TimeText(const ASN1_TIME* time) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string text;
  if (bio != nullptr && ASN1_TIME_print(bio, time) == 1) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    text.assign(data, static_cast<size_t>(length));
  }
  BIO_free(bio);
  return text;
}

void ReadSigner(PKCS7* p7, SignatureFacts* s) {
  X509* signer = Signer(p7);
  if (signer == nullptr) return;
  s->signer = Oneline(X509_get_subject_name(signer));
  s->issuer = Oneline(X509_get_issuer_name(signer));
  s->signer_sha256 = Fingerprint(signer);
  BIO* subject = BIO_new(BIO_s_mem());
  if (subject != nullptr && X509_NAME_print_ex(subject, X509_get_subject_name(signer), 0, XN_FLAG_RFC2253) >= 0) {
    s->signer_subject_rfc2253 = BioText(subject);
  }
  BIO_free(subject);
  BIO* pem = BIO_new(BIO_s_mem());
  if (pem != nullptr && PEM_write_bio_X509(pem, signer) == 1) s->signer_certificate = BioText(pem);
  BIO_free(pem);
  ERR_clear_error();
}

void ReadTimestamp(const std::string& token_der, PKCS7_SIGNER_INFO* signer, const TrustFiles& trust,
                   TimestampFacts* timestamp) {
  timestamp->present = true;
  timestamp->kind = "RFC 3161";
  timestamp->checked = !trust.cafile.empty();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(token_der.data());
  PKCS7* token = d2i_PKCS7(nullptr, &p, static_cast<long>(token_der.size()));
  TS_TST_INFO* info = token != nullptr ? PKCS7_to_TS_TST_INFO(token) : nullptr;
  if (info == nullptr) {
    timestamp->error = "the timestamp cannot be read";
    PKCS7_free(token);
    ERR_clear_error();
    return;
  }
  const ASN1_GENERALIZEDTIME* time = TS_TST_INFO_get_time(info);
  timestamp->time = TimeText(time);
  X509* authority = Signer(token);
  if (authority != nullptr) timestamp->authority = Oneline(X509_get_subject_name(authority));
  if (timestamp->checked) {
    std::string error;
    X509_STORE* store = LoadAnchors(TimestampRoots(trust), &error);
    time_t seconds = 0;
    if (store != nullptr && TimeOf(time, &seconds)) {
      X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store), seconds);
      TS_VERIFY_CTX* context = TS_VERIFY_CTX_new();
      // What it stamps: the signer's signature value.
      const ASN1_OCTET_STRING* value = signer->enc_digest;
      BIO* data = BIO_new_mem_buf(ASN1_STRING_get0_data(value), ASN1_STRING_length(value));
      TS_VERIFY_CTX_set_flags(context, TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
      // The context takes both and frees them. OpenSSL 3.4 renamed the two
      // calls (Debian 13); Debian 12's 3.0 has only the old names.
#if OPENSSL_VERSION_NUMBER >= 0x30400000L
      TS_VERIFY_CTX_set0_data(context, data);
      TS_VERIFY_CTX_set0_store(context, store);
#else
      TS_VERIFY_CTX_set_data(context, data);
      TS_VERIFY_CTX_set_store(context, store);
#endif
      store = nullptr;
      timestamp->verified = TS_RESP_verify_token(context, token) == 1;
      timestamp->unix_time = static_cast<int64_t>(seconds);
      if (!timestamp->verified) timestamp->error = LastError("the timestamp does not verify");
      TS_VERIFY_CTX_free(context);
    } else {
      timestamp->error = error.empty() ? "the timestamp's time cannot be read" : error;
    }
    X509_STORE_free(store);
  }
  TS_TST_INFO_free(info);
  PKCS7_free(token);
  ERR_clear_error();
}

const std::string& TimestampRoots(const TrustFiles& trust) {
  // Windows checks a timestamp's chain in the one store it checks the
  // signer's in; a file of the timestamp authorities' own roots narrows it.
  return trust.tsa_cafile.empty() ? trust.cafile : trust.tsa_cafile;
}

SignedDataVerdict VerifySignedData(PKCS7* p7, const unsigned char* content, long size, const std::string& cafile,
                                   const TimestampFacts& timestamp) {
  SignedDataVerdict verdict;
  PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
  X509* signer = Signer(p7);
  if (signer == nullptr) {
    verdict.error = "the signer's certificate is not in the signature";
    return verdict;
  }
  verdict.error = SignedAttributesProblem(info);
  if (!verdict.error.empty()) return verdict;
  // The signature over the content, its message digest included; the chain
  // is built below, from the roots alone.
  BIO* data = BIO_new_mem_buf(content, static_cast<int>(size));
  ERR_clear_error();
  const bool signed_ok = data != nullptr && PKCS7_verify(p7, nullptr, nullptr, data, nullptr, PKCS7_NOVERIFY) == 1;
  BIO_free(data);
  if (!signed_ok) {
    verdict.error = LastError("the signature does not verify");
    return verdict;
  }
  verdict.error = DigestProblem(OBJ_obj2nid(info->digest_alg->algorithm), "its signer's digest", &verdict.sha1);
  if (!verdict.error.empty()) return verdict;
  X509_STORE* store = LoadAnchors(cafile, &verdict.error);
  if (store == nullptr) return verdict;
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  STACK_OF(X509)* carried = p7->d.sign->cert;
  bool chained = context != nullptr && X509_STORE_CTX_init(context, store, signer, carried) == 1;
  if (chained) {
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context);
    // Any purpose for the chain, since OpenSSL's default for a SignedData
    // is S/MIME; the code-signing usages are Windows' rules, below.
    X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_ANY);
    // A verified timestamp says when the signature was made, and the chain
    // is checked then, so that it outlives its certificates; a Lifetime
    // Signing certificate asks Windows to ignore that, and its signature
    // lasts only as long as the certificate.
    if (timestamp.verified && !HasLifetimeSigning(signer)) {
      X509_VERIFY_PARAM_set_time(parameters, static_cast<time_t>(timestamp.unix_time));
    }
    chained = X509_verify_cert(context) == 1;
    if (!chained) {
      verdict.error = std::string("the signer's certificate chain does not verify: ") +
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
    }
  }
  STACK_OF(X509)* chain = chained ? X509_STORE_CTX_get1_chain(context) : nullptr;
  if (chain != nullptr) verdict.error = ChainProblem(chain, &verdict.sha1);
  // Every certificate the signature carries must be on its chain or its
  // timestamp's: any other is data hidden in the signature.
  for (int i = 0; verdict.error.empty() && i < sk_X509_num(carried); ++i) {
    X509* certificate = sk_X509_value(carried, i);
    bool used = false;
    for (int c = 0; c < sk_X509_num(chain); ++c) used = used || X509_cmp(certificate, sk_X509_value(chain, c)) == 0;
    for (const std::string& fingerprint : timestamp.chain_sha256)
      used = used || fingerprint == Fingerprint(certificate);
    if (!used) {
      verdict.error =
          "it carries the certificate " + Oneline(X509_get_subject_name(certificate)) + ", which is on no chain";
    }
  }
  if (chain == nullptr && verdict.error.empty())
    verdict.error = LastError("the signer's certificate chain does not verify");
  sk_X509_pop_free(chain, X509_free);
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  ERR_clear_error();
  return verdict;
}

}  // namespace inspector
